#include "shell/app.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "base/channel/channel.h"
#include "base/panic/panic.h"
#include "shell/app_core.h"
#include "shell/backend.h"
#include "shell/permission_catalogue.h"

namespace vandrel::shell {
namespace {

constexpr std::string_view kSetupFailed =
    "Failed to setup app: error encountered during setup hook: ";

// Schemes the web engine serves itself; a page could not tell a handler's answer from theirs.
constexpr std::array<std::string_view, 9> kBuiltInSchemes = {
    "http", "https", "file", "about", "data", "blob", "javascript", "ws", "wss"};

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
  for (auto& manifest : platform_permission_catalogue()) {
    bool present = std::any_of(program.begin(), program.end(),
                               [&](const auto& m) { return m.prefix == manifest.prefix; });
    if (!present) program.push_back(std::move(manifest));
  }
  return program;
}

RunEvent run_event(RunEventKind kind, std::optional<int> exit_code = {}, std::string detail = {}) {
  RunEvent event;
  event.kind = kind;
  event.exit_code = exit_code;
  event.detail = std::move(detail);
  return event;
}

}  // namespace

struct Builder::Parts {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  CommandHandler command_handler;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<std::unique_ptr<Component>> components;
  SetupHook setup;
  MenuEventListener menu_listener;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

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
  parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::register_shell_plugin(std::unique_ptr<Component> component) {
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

Result<App> Builder::build(std::shared_ptr<Backend> backend, ApplicationContext context) {
  if (!parts_) return fail("the application builder was already used");
  if (!backend) return fail("no backend to build the application on");
  if (!backend->is_ui_thread()) return fail("the application must be built on the UI thread");
  auto parts = std::move(parts_);

  std::vector<std::string> scheme_names;
  for (const auto& [scheme, handler] : parts->schemes) {
    if (auto checked = check_scheme_name(scheme); !checked) return std::unexpected(checked.error());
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

  const auto& shell_config = core->context.shell_config;
  std::optional<url::Url> front_end;
  if (!shell_config.front_end.href().empty()) front_end = shell_config.front_end;
  core->access = std::make_unique<AccessControl>(
      merge_catalogues(core->context.permission_authority.catalogue), scheme_names, front_end);
  for (const auto& capability : shell_config.capabilities) {
    if (auto added = core->access->add_capability(capability); !added)
      return std::unexpected(added.error());
  }

  if (auto attached = backend->attach(core); !attached) return std::unexpected(attached.error());
  for (const auto& scheme : scheme_names) {
    if (auto registered = backend->register_scheme(scheme); !registered)
      return std::unexpected(registered.error());
  }

  App app = core->handle();
  core->components = std::move(parts->components);
  for (auto& component : core->components) {
    if (auto initialized = component->initialize(app); !initialized)
      return std::unexpected(initialized.error());
  }
  return app;
}

AppCore::AppCore(std::shared_ptr<Backend> backend_in, ApplicationContext context_in)
    : backend(std::move(backend_in)), context(std::move(context_in)) {}

void AppCore::loop_started() {
  setup_ran = true;
  // Taken before the call, so that nothing can run the hook a second time.
  SetupHook hook = std::move(setup_hook);
  setup_hook = nullptr;
  if (hook) {
    App app = handle();
    if (auto done = hook(app); !done) panic::panic(std::string(kSetupFailed) + done.error().text());
  }
  dispatch_run_event(run_event(RunEventKind::kReady));
}

void AppCore::exit_requested(int code) {
  dispatch_run_event(run_event(RunEventKind::kExitRequested, code));
  backend->request_exit(code);
}

InvokeReply AppCore::invoke(const InvokeRequest& request) {
  CallOrigin origin{request.window_label, request.webview_label, request.page_url};
  if (auto refusal = access->check(request.command, origin)) return std::unexpected(*refusal);
  App app = handle();
  if (command_handler) {
    if (auto reply = command_handler(app, request)) return std::move(*reply);
  }
  for (auto& component : components) {
    if (auto reply = component->handle_command(app, request)) return std::move(*reply);
  }
  return std::unexpected("command " + request.command + " not found");
}

void AppCore::scheme_request(const std::string& scheme, const SchemeRequest& request,
                             SchemeResponder responder) {
  auto found = scheme_handlers.find(scheme);
  if (found == scheme_handlers.end() || !found->second) {
    responder.respond(SchemeResponse{.status = 404,
                                     .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                     .body = "no handler for the scheme " + scheme});
    return;
  }
  found->second(handle(), request, std::move(responder));
}

void AppCore::menu_event(const MenuEvent& event) {
  if (menu_listener) menu_listener(handle(), event);
  dispatch_run_event(run_event(RunEventKind::kMenuEvent, std::nullopt, event.id));
}

void AppCore::dispatch_run_event(const RunEvent& event) {
  backend->handle_run_event(event);
  App app = handle();
  for (auto& component : components) component->on_run_event(app, event);
  if (run_handler) run_handler(app, event);
}

void AppCore::finish(int code) {
  if (!exit_reported) {
    exit_reported = true;
    dispatch_run_event(run_event(RunEventKind::kExit, code));
  }
  if (!cleaned_up) {
    cleaned_up = true;
    for (const auto& window : windows()) {
      if (window->native) (void)window->native->destroy();
      // A native window that could not report its end still leaves the registry.
      if (!window->destroyed) window_destroyed(*window);
    }
    backend->exit_cleanup();
  }
}

bool AppCore::reserve_window(const std::shared_ptr<WindowCore>& window) {
  std::lock_guard lock(windows_mutex_);
  return windows_.emplace(window->label, window).second;
}

std::shared_ptr<WindowCore> AppCore::find_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<WindowCore>> AppCore::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowCore>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

void AppCore::window_destroyed(WindowCore& window, bool announce) {
  if (window.destroyed) return;
  window.destroyed = true;
  // Kept alive to the end of this call, whoever held the last reference.
  std::shared_ptr<WindowCore> registered;
  bool none_left;
  {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(window.label);
    if (found != windows_.end() && found->second.get() == &window) {
      registered = std::move(found->second);
      windows_.erase(found);
    }
    none_left = windows_.empty();
  }
  // The hooks' captures (application handles among them) go with the window.
  auto listeners = std::move(window.listeners);
  window.listeners.clear();
  window.attributes.navigation_hook = nullptr;
  window.attributes.new_window_hook = nullptr;
  window.attributes.page_load_hook = nullptr;
  window.geometry_listener = nullptr;
  // The exit clean-up destroys what is left without telling anyone.
  if (!announce || exit_reported || cleaned_up) return;
  for (auto& listener : listeners) {
    if (listener) listener(WindowEvent{.kind = WindowEventKind::kDestroyed});
  }
  RunEvent event = run_event(RunEventKind::kWindowEvent, std::nullopt, "destroyed");
  event.window_label = window.label;
  dispatch_run_event(event);
  if (none_left && setup_ran && !exit_for_last_window) {
    exit_for_last_window = true;
    exit_requested(0);
  }
}

bool AppCore::add_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

void* AppCore::find_state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second.get();
}

bool App::add_state(std::type_index type, std::shared_ptr<void> value) const {
  return core_->add_state(type, std::move(value));
}

void* App::find_state(std::type_index type) const { return core_->find_state(type); }

const ApplicationContext& App::context() const { return core_->context; }

const PackageIdentity& App::package_info() const { return core_->context.package_identity; }

void App::add_capability(const Capability& capability) const {
  if (auto added = core_->access->add_capability(capability); !added) {
    panic::panic("could not add the capability \"" + capability.identifier +
                 "\": " + added.error().text());
  }
}

const AccessControl& App::access_control() const { return *core_->access; }

bool App::post_to_event_loop(std::function<void()> job) const {
  return core_ && core_->backend->post(std::move(job));
}

Result<void> App::dispatch_to_ui_thread(std::function<void()> job) const {
  if (!core_) return fail("the application does not exist");
  if (core_->backend->is_ui_thread()) {
    job();
    return {};
  }
  auto [sender, receiver] = channel::reply_channel<bool>();
  // The loop drops a job it will not run; the dropped sender then wakes the waiter below.
  auto shared_sender = std::make_shared<channel::ReplySender<bool>>(std::move(sender));
  bool posted = core_->backend->post([job = std::move(job), sender = std::move(shared_sender)] {
    job();
    sender->send(true);
  });
  if (!posted) return fail("the event loop has ended");
  if (!receiver.receive_blocking()) return fail("the event loop ended before the job ran");
  return {};
}

bool App::on_ui_thread() const { return core_ && core_->backend->is_ui_thread(); }

void App::request_exit(int code) const {
  if (!core_) return;
  std::weak_ptr<AppCore> weak = core_;
  core_->backend->post([weak, code] {
    if (auto core = weak.lock()) core->exit_requested(code);
  });
}

void App::restart_application() const {
  core_->restart_requested.store(true);
  if (core_->backend->is_ui_thread()) {
    core_->finish(0);
    core_->backend->restart();
  }
  request_exit(0);
  // The UI thread replaces the process once Exit has run; this thread has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int App::run(RunEventHandler handler) const {
  AppCore& core = *core_;
  if (!core.backend->is_ui_thread()) panic::panic("the event loop must run on the UI thread");
  core.run_handler = std::move(handler);
  const int code = core.backend->run();
  core.finish(code);
  if (core.restart_requested.load()) core.backend->restart();
  return code;
}

Backend& App::backend() const { return *core_->backend; }

std::string format_argument_error(std::string_view command, std::string_view argument,
                                  std::string_view reader_message) {
  return "invalid argument \"" + std::string(argument) + "\" of command " + std::string(command) +
         ": " + std::string(reader_message);
}

}  // namespace vandrel::shell
