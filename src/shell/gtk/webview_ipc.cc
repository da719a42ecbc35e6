#include "shell/gtk/webview_ipc.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/uri_schemes.h"
#include "shell/log_targets.h"
#include "web_extension_module.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kFolderPrefix[] = "vandrel-page-ipc-";
constexpr char kModuleName[] = "vandrel-page-ipc.so";
constexpr char kInvalidCall[] = "invalid IPC message";
constexpr char kDocumentGone[] = "the document that made this call is gone";
constexpr char kNoApplication[] = "no application serves this web view";
constexpr char kFolderRefused[] = "page IPC: the extension goes to a fresh folder instead: ";
constexpr char kFolderRemoved[] = "the extension's fresh folder went at the exit clean-up";
constexpr char kNoReply[] = "the command gave no reply";
constexpr char kSetupFailed[] = "page IPC: the web-process extension did not answer: ";
constexpr char kWrongBuild[] = "page IPC: the web-process extension is of another build";

// The document of a page whose calls are served: the page's current one, as its web process
// last told.
struct CurrentDocument {
  uint64_t id = 0;
  std::string url;                 // without its fragment; empty when it has no IPC global
  std::optional<url::Url> parsed;  // once per document, not per call; empty: no rights
};

// What a page was told at setup, kept for the web processes that start after it.
struct PageSetup {
  WebKitWebView* view = nullptr;  // the page is forgotten when its view goes
  std::string label;
  bool application = false;
  std::vector<std::string> scripts;
  std::vector<WorldScript> world_scripts;
  std::vector<std::string> ipc_pages;
  CurrentDocument document;
};

// Main thread only.
struct PageIpcState {
  std::string build_id;
  std::string folder;
  bool fresh_folder = false;  // made for this process alone, and removed at its exit clean-up
  bool removed = false;
  std::map<uint64_t, PageSetup> pages;
};

PageIpcState& state() {
  static auto* ipc = new PageIpcState;
  return *ipc;
}

// The IPC pages as the extension reads them: origins as they are, schemes with their ":".
std::vector<std::string> ipc_page_texts(const AccessControl& access, const std::string& label) {
  IpcPages pages = access.ipc_pages(label, label);
  std::vector<std::string> texts = std::move(pages.origins);
  for (auto& scheme : pages.schemes) texts.push_back(scheme + ":");
  return texts;
}

GVariant* text_array(const std::vector<std::string>& texts) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& text : texts) g_variant_builder_add(&builder, "s", text.c_str());
  return g_variant_builder_end(&builder);
}

// World scripts as the protocol carries them: "a(ss)" of world name and script.
GVariant* world_script_array(const std::vector<WorldScript>& scripts) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [world, script] : scripts)
    g_variant_builder_add(&builder, "(ss)", world.c_str(), script.c_str());
  return g_variant_builder_end(&builder);
}

std::string_view module_bytes() { return embedded::vandrel_page_ipc_so; }

Error os_error(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// A folder of ours alone: a real directory (not a link), owned by this user, closed to others.
Result<void> check_private_folder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error("cannot read", folder));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
    return fail("the folder " + folder + " is not a private folder of this user");
  return {};
}

bool holds_module(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
    return false;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return false;
  const bool same = std::string_view(contents, length) == module_bytes();
  g_free(contents);
  return same;
}

// Written beside its final name and renamed over it, so that a web process never loads half of it.
Result<void> write_module(const std::string& folder, const std::string& path) {
  std::string temporary = folder + "/.module-XXXXXX";
  int fd = g_mkstemp_full(temporary.data(), O_WRONLY, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot create", temporary));
  std::string_view bytes = module_bytes();
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      Error error = os_error("cannot write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error error = os_error("cannot write", temporary);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error error = os_error("cannot rename", temporary);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

// The folder named by the extension's content, which every run of this build shares, when it is
// ours alone: one planted in advance by someone else is refused.
Result<std::string> shared_folder(const std::string& base, const std::string& build_id) {
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0)
    return std::unexpected(os_error("cannot create", base));
  std::string folder = base + "/" + kFolderPrefix + build_id.substr(0, 32);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("cannot create", folder));
  if (auto checked = check_private_folder(folder); !checked)
    return std::unexpected(checked.error());
  return folder;
}

// A folder of a name nobody could have chosen before, made by this process and for it alone.
Result<std::string> fresh_folder(const std::string& base) {
  std::string folder = base + "/" + kFolderPrefix + "XXXXXX";
  if (g_mkdtemp_full(folder.data(), 0700) == nullptr)
    return std::unexpected(os_error("cannot create", folder));
  return folder;
}

Result<void> place_module(const std::string& folder) {
  const std::string path = folder + "/" + kModuleName;
  if (holds_module(path)) return {};
  return write_module(folder, path);
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer) {
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("a(tbasa(ss)as)"));
  for (const auto& [id, setup] : state().pages) {
    g_variant_builder_add(&pages, "(tb@as@a(ss)@as)", id, setup.application,
                          text_array(setup.scripts), world_script_array(setup.world_scripts),
                          text_array(setup.ipc_pages));
  }
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(page_ipc::kInitializationType, state().build_id.c_str(), &pages));
}

GVariant* call_reply(bool ok, const std::string& text) {
  return g_variant_new(page_ipc::kCallReplyType, ok, text.c_str());
}

struct IpcLink {
  std::weak_ptr<GtkBackend> backend;
  std::string label;
};

void release_link(gpointer data, GClosure*) { delete static_cast<IpcLink*>(data); }

// The view's own application page, which alone speaks for it; null for any other.
PageSetup* application_page(WebKitWebView* view, uint64_t page_id) {
  auto found = state().pages.find(page_id);
  if (page_id != webkit_web_view_get_page_id(view) || found == state().pages.end() ||
      !found->second.application)
    return nullptr;
  return &found->second;
}

std::string_view child_text(GVariant* parameters, size_t index) {
  GVariant* child = g_variant_get_child_value(parameters, index);
  gsize length = 0;
  const char* text = g_variant_get_string(child, &length);
  // The child is a view into `parameters`, which outlives every use of the text.
  g_variant_unref(child);
  return {text, length};
}

// A page's main frame has a new current document: from now on only its calls are served.
void take_document(WebKitWebView* view, GVariant* parameters) {
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(page_ipc::kDocumentType)))
    return;
  guint64 page_id = 0, id = 0;
  g_variant_get(parameters, "(tt&s)", &page_id, &id, nullptr);
  PageSetup* page = application_page(view, page_id);
  if (page == nullptr) return;
  std::string_view url = child_text(parameters, 2);
  page->document = CurrentDocument{.id = id, .url = {}, .parsed = std::nullopt};
  if (url.empty() || url.size() > page_ipc::kMaxDocumentUrlBytes) return;
  page->document.url = std::string(url);
  if (auto parsed = url::Url::parse(url)) page->document.parsed = std::move(*parsed);
}

// The reply to one call. Whatever the page sent, the call gets an answer and nothing else does;
// what it carries is neither parsed nor copied before the access check has let it through.
GVariant* serve_call(WebKitWebView* view, GVariant* parameters, const IpcLink& link) {
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(page_ipc::kCallType)))
    return call_reply(false, kInvalidCall);
  guint64 page_id = 0, document = 0;
  g_variant_get(parameters, "(tt&s&s)", &page_id, &document, nullptr, nullptr);
  PageSetup* page = application_page(view, page_id);
  if (page == nullptr) return call_reply(false, std::string(kNoPageIpc));
  if (document != page->document.id) return call_reply(false, kDocumentGone);
  std::string_view command = child_text(parameters, 2);
  std::string_view arguments = child_text(parameters, 3);
  if (command.size() + arguments.size() > page_ipc::kMaxCallBytes)
    return call_reply(false, page_ipc::kCallTooLarge);

  auto backend = link.backend.lock();
  auto host = backend ? backend->host() : nullptr;
  if (!host) return call_reply(false, kNoApplication);
  const CurrentDocument& current = page->document;
  PageCall call{.command = command,
                .arguments = arguments,
                .window_label = link.label,
                .webview_label = link.label,
                .page_url = current.url,
                .page = current.parsed ? &*current.parsed : nullptr};
  GVariant* reply = nullptr;
  backend->guarded([&] {
    InvokeReply answer = host->invoke(call);
    reply = answer ? call_reply(true, json::write_json_compact(*answer))
                   : call_reply(false, answer.error());
  });
  return reply != nullptr ? reply : call_reply(false, kNoReply);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, page_ipc::kDocumentMessage) == 0) {
    take_document(view, webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (g_strcmp0(name, page_ipc::kCallMessage) != 0) return FALSE;
  GVariant* reply =
      serve_call(view, webkit_user_message_get_parameters(message), *static_cast<IpcLink*>(data));
  webkit_user_message_send_reply(message, webkit_user_message_new(page_ipc::kCallMessage, reply));
  return TRUE;
}

// A page's own Notification API: the origins the capabilities cover were granted when its web
// process started; any request that still comes here is from a page that may not notify.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_deny(request);
  return TRUE;
}

struct Setup {
  uint64_t page_id;
};

void on_setup_reply(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Setup> setup(static_cast<Setup*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (reply == nullptr) {
    log::warn(kRuntimeTarget, std::string(kSetupFailed) + (error ? error->message : ""));
    g_clear_error(&error);
  } else {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    const char* build_id = nullptr;
    if (parameters != nullptr &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(page_ipc::kSetupReplyType)))
      g_variant_get(parameters, "(&s)", &build_id);
    if (build_id == nullptr || state().build_id != build_id) {
      // Whatever answered is not our extension: its calls are not to be trusted.
      log::warn(kRuntimeTarget, kWrongBuild);
      state().pages.erase(setup->page_id);
    }
    g_object_unref(reply);
  }
}

void forget_page(gpointer page_id, GObject*) {
  state().pages.erase(*static_cast<uint64_t*>(page_id));
  delete static_cast<uint64_t*>(page_id);
}

}  // namespace

Result<void> install_page_ipc(WebKitWebContext* context) {
  if (!state().build_id.empty()) return {};
  if (state().removed) return fail(kFolderRemoved);
  std::string_view bytes = module_bytes();
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string build_id = digest;
  g_free(digest);

  // GLib gives the user's cache folder where XDG_RUNTIME_DIR is not set.
  const std::string base = g_get_user_runtime_dir();
  std::string folder;
  bool fresh = false;
  auto shared = shared_folder(base, build_id);
  Result<void> placed = shared ? place_module(*shared) : std::unexpected(shared.error());
  if (placed) {
    folder = *shared;
  } else {
    // A folder that cannot be ours (planted by someone else, a link, open to others) must not
    // leave the windows without their extension: a folder of this run's own takes its place.
    std::string why = placed.error().text();
    for (const std::string& parent : {base, std::string(g_get_tmp_dir())}) {
      auto made = fresh_folder(parent);
      placed = made ? place_module(*made) : std::unexpected(made.error());
      if (placed) {
        folder = *made;
        break;
      }
      if (made) ::rmdir(made->c_str());
      why += "; " + placed.error().text();
    }
    if (!placed) return std::unexpected(Error(why));
    fresh = true;
    log::warn(kRuntimeTarget, std::string(kFolderRefused) + why);
  }

  state().build_id = std::move(build_id);
  state().folder = folder;
  state().fresh_folder = fresh;
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  // Only where the web process runs in a sandbox; without this the sandbox hides the folder.
  webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
                   nullptr);
  return {};
}

const std::string& page_ipc_folder() { return state().folder; }

bool page_ipc_installed() { return !state().build_id.empty(); }

void remove_fresh_page_ipc_folder() {
  if (!state().fresh_folder) return;
  ::unlink((state().folder + "/" + kModuleName).c_str());
  ::rmdir(state().folder.c_str());
  // No web process can load the extension any more: nothing may count on it.
  state().build_id.clear();
  state().fresh_folder = false;
  state().removed = true;
}

void connect_webview_ipc(const std::shared_ptr<GtkBackend>& backend, WebKitWebView* view,
                         const std::string& label, bool application,
                         const std::vector<std::string>& scripts,
                         const std::vector<WorldScript>& world_scripts, const AccessControl& access) {
  g_object_set_data_full(G_OBJECT(view), kWebviewLabelKey, g_strdup(label.c_str()), g_free);
  const uint64_t page_id = webkit_web_view_get_page_id(view);
  PageSetup& setup = state().pages[page_id];
  setup = PageSetup{.view = view,
                    .label = label,
                    .application = application,
                    .scripts = scripts,
                    .world_scripts = world_scripts,
                    .ipc_pages = ipc_page_texts(access, label),
                    .document = {}};
  g_object_weak_ref(G_OBJECT(view), forget_page, new uint64_t(page_id));
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                        new IpcLink{backend, label}, release_link, GConnectFlags{});
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  // Sent ahead of the first load, so the page knows its role before its first document.
  webkit_web_view_send_message_to_page(
      view,
      webkit_user_message_new(page_ipc::kSetupMessage,
                              g_variant_new("(b@as@a(ss)@as)", application,
                                            text_array(scripts), world_script_array(world_scripts),
                                            text_array(setup.ipc_pages))),
      nullptr, on_setup_reply, new Setup{page_id});
}

void refresh_ipc_pages(const AccessControl& access) {
  for (auto& [id, page] : state().pages) {
    page.ipc_pages = ipc_page_texts(access, page.label);
    webkit_web_view_send_message_to_page(
        page.view,
        webkit_user_message_new(page_ipc::kPagesMessage,
                                g_variant_new("(@as)", text_array(page.ipc_pages))),
        nullptr, nullptr, nullptr);
  }
}

}  // namespace vandrel::shell::gtk
