#include "shell/gtk/webview_ipc.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/uri_schemes.h"
#include "shell/log_targets.h"
#include "web_extension_module.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kFolderPrefix[] = "vandrel-page-ipc-";
constexpr char kModuleName[] = "vandrel-page-ipc.so";
constexpr char kInvalidCall[] = "invalid IPC message";
constexpr char kNoApplication[] = "no application serves this web view";
constexpr char kNoReply[] = "the command gave no reply";
constexpr char kSetupFailed[] = "page IPC: the web-process extension did not answer: ";
constexpr char kWrongBuild[] = "page IPC: the web-process extension is of another build";

// What a page was told at setup, kept for the web processes that start after it.
struct PageSetup {
  bool application = false;
  std::vector<std::string> scripts;
  std::vector<WorldScript> world_scripts;
};

// Main thread only.
struct PageIpcState {
  std::string build_id;
  std::string folder;
  std::map<uint64_t, PageSetup> pages;
};


PageIpcState& state() {
  static auto* ipc = new PageIpcState;
  return *ipc;
}

bool is_application_page(uint64_t page_id) {
  auto found = state().pages.find(page_id);
  return found != state().pages.end() && found->second.application;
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

// A page's scripts as the protocol carries them: "as", and "a(ss)" of world and script.
void build_scripts(const PageSetup& setup, GVariantBuilder* texts, GVariantBuilder* worlds) {
  g_variant_builder_init(texts, G_VARIANT_TYPE("as"));
  for (const auto& script : setup.scripts) g_variant_builder_add(texts, "s", script.c_str());
  g_variant_builder_init(worlds, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [world, script] : setup.world_scripts)
    g_variant_builder_add(worlds, "(ss)", world.c_str(), script.c_str());
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer) {
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("a(tbasa(ss))"));
  for (const auto& [id, setup] : state().pages) {
    GVariantBuilder texts, worlds;
    build_scripts(setup, &texts, &worlds);
    g_variant_builder_add(&pages, "(tbasa(ss))", id, setup.application, &texts, &worlds);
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

// The reply to one call. Whatever the page sent, the call gets an answer and nothing else does.
GVariant* serve_call(WebKitWebView* view, WebKitUserMessage* message, const IpcLink& link) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(page_ipc::kCallType)))
    return call_reply(false, kInvalidCall);
  guint64 page_id = 0;
  const char *url = nullptr, *command = nullptr, *arguments = nullptr;
  g_variant_get(parameters, "(t&s&s&s)", &page_id, &url, &command, &arguments);
  // Only the view's own page speaks for it, and only an application page has IPC.
  if (page_id != webkit_web_view_get_page_id(view) || !is_application_page(page_id)) {
    return call_reply(false, std::string(kNoPageIpc));
  }
  if (std::strlen(command) + std::strlen(arguments) > page_ipc::kMaxCallBytes)
    return call_reply(false, page_ipc::kCallTooLarge);
  json::Value parsed = json::Value::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return call_reply(false, kInvalidCall);

  auto backend = link.backend.lock();
  auto host = backend ? backend->host() : nullptr;
  if (!host) return call_reply(false, kNoApplication);
  InvokeRequest request{.command = command,
                        .arguments = std::move(parsed),
                        .window_label = link.label,
                        .webview_label = link.label,
                        .page_url = url};
  GVariant* reply = nullptr;
  backend->guarded([&] {
    InvokeReply answer = host->invoke(request);
    reply = answer ? call_reply(true, json::write_json_compact(*answer))
                   : call_reply(false, answer.error());
  });
  return reply != nullptr ? reply : call_reply(false, kNoReply);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), page_ipc::kCallMessage) != 0) return FALSE;
  GVariant* reply = serve_call(view, message, *static_cast<IpcLink*>(data));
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
  std::string_view bytes = module_bytes();
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string build_id = digest;
  g_free(digest);

  // GLib gives the user's cache folder where XDG_RUNTIME_DIR is not set.
  const std::string base = g_get_user_runtime_dir();
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0)
    return std::unexpected(os_error("cannot create", base));
  const std::string folder = base + "/" + kFolderPrefix + build_id.substr(0, 32);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("cannot create", folder));
  if (auto checked = check_private_folder(folder); !checked) return checked;
  const std::string path = folder + "/" + kModuleName;
  if (!holds_module(path)) {
    if (auto written = write_module(folder, path); !written) return written;
  }

  state().build_id = std::move(build_id);
  state().folder = folder;
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  // Only where the web process runs in a sandbox; without this the sandbox hides the folder.
  webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
                   nullptr);
  return {};
}

const std::string& page_ipc_folder() { return state().folder; }

void connect_webview_ipc(const std::shared_ptr<GtkBackend>& backend, WebKitWebView* view,
                         const std::string& label, bool application,
                         const std::vector<std::string>& scripts,
                         const std::vector<WorldScript>& world_scripts) {
  g_object_set_data_full(G_OBJECT(view), kWebviewLabelKey, g_strdup(label.c_str()), g_free);
  const uint64_t page_id = webkit_web_view_get_page_id(view);
  const PageSetup& setup = state().pages[page_id] = PageSetup{application, scripts, world_scripts};
  g_object_weak_ref(G_OBJECT(view), forget_page, new uint64_t(page_id));
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                        new IpcLink{backend, label}, release_link, GConnectFlags{});
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  GVariantBuilder texts, worlds;
  build_scripts(setup, &texts, &worlds);
  // Sent ahead of the first load, so the page knows its role before its first document.
  webkit_web_view_send_message_to_page(
      view,
      webkit_user_message_new(page_ipc::kSetupMessage,
                              g_variant_new(page_ipc::kSetupType, application, &texts, &worlds)),
      nullptr, on_setup_reply, new Setup{page_id});
}

}  // namespace vandrel::shell::gtk
