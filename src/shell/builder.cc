/*
 * Collects the program's states, handlers, schemes and components in a Parts object, which build()
 * consumes once to make an AppCore. The build first validates scheme names, then creates the core
 * and moves the parts in. Next it makes the access control from the merged permission catalogues
 * and the configured capabilities. It then attaches the core to the backend and registers the
 * schemes, and finally initializes the components with the application handle. Any failing step
 * returns its error and leaves the builder used up.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/backend.h"
#include "shell/permission_catalogue.h"

namespace vandrel::shell {
namespace {

// Schemes the web engine serves itself; a page could not tell a handler's answer from theirs.
constexpr std::array<std::string_view, 9> kBuiltInSchemes = {
    "http", "https", "file", "about", "data", "blob", "javascript", "ws", "wss"};

// The name must start with a lowercase letter, followed by lowercase letters, digits, '+', '-' or
// '.'. For example, "app" passes, "App" and "9app" fail, and "https" fails as built in.
Result<void> check_scheme_name(const std::string& scheme) {
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool valid = !scheme.empty() && letter(scheme[0]) &&
               std::all_of(scheme.begin(), scheme.end(), [&](char c) {
                 return letter(c) || digit(c) || c == '+' || c == '-' || c == '.';
               });
  if (!valid) return fail("invalid custom URI scheme name \"" + scheme + "\"");
  if (std::find(kBuiltInSchemes.begin(), kBuiltInSchemes.end(), scheme) != kBuiltInSchemes.end())
    return fail("the URI scheme \"" + scheme + "\" is built into the web view");
  return {};
}

// The program's manifests first; the platform's fill in the prefixes the program left out.
PermissionCatalogue merge_catalogues(PermissionCatalogue program) {
  // Matching is by prefix: a program manifest with the same prefix shadows the platform's, and
  // unmatched platform manifests are appended in their own order.
  for (auto& manifest : platform_permission_catalogue()) {
    bool present = std::any_of(program.begin(), program.end(),
                               [&](const auto& m) { return m.prefix == manifest.prefix; });
    if (!present) program.push_back(std::move(manifest));
  }
  return program;
}

}  // namespace

// Held behind a pointer that becomes null once build() takes it, which is how a second build is
// detected.
struct Builder::Parts {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  CommandHandler command_handler;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<std::unique_ptr<Component>> components;
  SetupHook setup;
  MenuEventListener menu_listener;
  DownloadListener download_listener;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// The first value per type wins, and later ones are dropped silently.
void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  auto& states = parts_->states;
  bool present =
      std::any_of(states.begin(), states.end(), [&](const auto& s) { return s.first == type; });
  if (!present) states.emplace_back(type, std::move(value));
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::register_custom_protocol(std::string scheme, SchemeHandler handler) {
  // Names and duplicates are accepted here and checked only by build().
  parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::register_shell_plugin(std::unique_ptr<Component> component) {
  // A null component is ignored.
  if (component) parts_->components.push_back(std::move(component));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventListener listener) {
  parts_->menu_listener = std::move(listener);
  return *this;
}

Builder& Builder::on_download(DownloadListener listener) {
  parts_->download_listener = std::move(listener);
  return *this;
}

Result<App> Builder::build(std::shared_ptr<Backend> backend, ApplicationContext context) {
  if (!parts_) return fail("the application builder was already used");
  if (!backend) return fail("no backend to build the application on");
  if (!backend->is_ui_thread()) return fail("the application must be built on the UI thread");
  // Taken before any further check, so even a failed build uses the builder up.
  auto parts = std::move(parts_);

  std::vector<std::string> scheme_names;
  for (const auto& [scheme, handler] : parts->schemes) {
    if (auto checked = check_scheme_name(scheme); !checked) return std::unexpected(checked.error());
    // For example, registering "app" twice fails here, before any core exists.
    if (std::find(scheme_names.begin(), scheme_names.end(), scheme) != scheme_names.end())
      return fail("the custom URI scheme \"" + scheme + "\" is registered twice");
    scheme_names.push_back(scheme);
  }

  auto core = std::make_shared<AppCore>(backend, std::move(context));
  for (auto& [type, value] : parts->states) core->add_state(type, std::move(value));
  core->command_handler = std::move(parts->command_handler);
  for (auto& [scheme, handler] : parts->schemes) core->scheme_handlers[scheme] = std::move(handler);
  core->setup_hook = std::move(parts->setup);
  core->menu_listener = std::move(parts->menu_listener);
  core->download_listener = std::move(parts->download_listener);

  const auto& shell_config = core->context.shell_config;
  std::optional<url::Url> front_end;
  // An empty href means the access control gets no front-end URL.
  if (!shell_config.front_end.href().empty()) front_end = shell_config.front_end;
  core->access = std::make_unique<AccessControl>(
      merge_catalogues(core->context.permission_authority.catalogue), scheme_names, front_end);
  for (const auto& capability : shell_config.capabilities) {
    if (auto added = core->access->add_capability(capability); !added)
      return std::unexpected(added.error());
  }

  // The backend keeps the core only as a weak host.
  if (auto attached = backend->attach(core); !attached) return std::unexpected(attached.error());
  for (const auto& scheme : scheme_names) {
    if (auto registered = backend->register_scheme(scheme); !registered)
      return std::unexpected(registered.error());
  }

  App app = core->handle();
  // The components are moved into the core before initialization, so a component can reach the
  // others through the app. They initialize in registration order, and the first failure stops the
  // build.
  core->components = std::move(parts->components);
  for (auto& component : core->components) {
    if (auto initialized = component->initialize(app); !initialized)
      return std::unexpected(initialized.error());
  }
  return app;
}

}  // namespace vandrel::shell
