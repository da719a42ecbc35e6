#include "shell/gtk/gtk_backend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "shell/gtk/glib_log_bridge.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_dialogs.h"
#include "shell/gtk/gtk_downloads.h"
#include "shell/gtk/gtk_notifications.h"
#include "shell/gtk/gtk_opener.h"
#include "shell/gtk/gtk_webview_window.h"
#include "shell/gtk/png_decoder.h"
#include "shell/gtk/uri_schemes.h"
#include "shell/gtk/webview_ipc.h"
#include "shell/log_targets.h"
#include "shell/restart.h"

namespace vandrel::shell::gtk {
namespace {

// GTK_ICON_SIZE_DIALOG is 48 pixels; looking it up would need the UI thread, and the context is
// built on another one.
constexpr int kLargeIconSize = 48;

constexpr std::string_view kPageIpcUnavailable =
    "page IPC and the windows' page scripts are unavailable, and pop-ups are refused: ";

}  // namespace

// The backend whose loop an exit signal ends: the latest one made. UI thread.
static GtkBackend* signal_target = nullptr;

GtkBackend::GtkBackend()
    : ui_thread_(std::this_thread::get_id()), arguments_(read_process_arguments()) {
  signal_target = this;
}

GtkBackend::~GtkBackend() {
  if (signal_target == this) signal_target = nullptr;
  std::lock_guard lock(mutex_);
  if (drain_source_ != 0) g_source_remove(drain_source_);
}

std::shared_ptr<BackendHost> GtkBackend::host() const {
  std::lock_guard lock(mutex_);
  return host_.lock();
}

Result<void> GtkBackend::attach(std::weak_ptr<BackendHost> host) {
  // Before the application's first web view starts a web process, which loads the extension.
  // Without it the pages still load, only without IPC and page scripts, and no pop-up opens
  // (nothing would keep its page from loading remote content): worth a warning, not the end.
  if (auto installed = install_page_ipc(webkit_web_context_get_default()); !installed)
    log::warn(kRuntimeTarget, std::string(kPageIpcUnavailable) + installed.error().text());
  {
    std::lock_guard lock(mutex_);
    if (!host_.expired()) return fail("the backend already serves an application");
    host_ = std::move(host);
  }
  take_over_downloads(webkit_web_context_get_default(), weak_from_this());
  return {};
}

void GtkBackend::schedule_drain_locked() {
  drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, this, nullptr);
}

int GtkBackend::run() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != LoopState::kIdle) panic::panic("the GTK backend's loop runs only once");
    state_ = LoopState::kRunning;
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!jobs_.empty()) schedule_drain_locked();
  }
  // Higher than the drain's priority, so that Ready comes before jobs posted ahead of the loop.
  g_idle_add_full(G_PRIORITY_HIGH, on_started, this, nullptr);

  g_main_loop_run(loop_);

  std::deque<std::function<void()>> dropped;
  std::set<guint> timers;
  int code;
  {
    std::lock_guard lock(mutex_);
    state_ = LoopState::kEnded;
    dropped.swap(jobs_);
    timers.swap(timers_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    code = exit_code_;
  }
  // Outside the lock: a dropped job's captures may wake a thread waiting for it.
  dropped.clear();
  for (guint timer : timers) g_source_remove(timer);
  if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
  return code;
}

gboolean GtkBackend::on_started(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  {
    std::lock_guard lock(backend->mutex_);
    backend->started_ = true;
  }
  backend->guarded([backend] {
    if (auto host = backend->host()) host->loop_started();
  });
  std::lock_guard lock(backend->mutex_);
  // An exit asked for while the loop was starting waited for Ready.
  if (backend->exit_requested_) g_main_loop_quit(backend->loop_);
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::on_drain(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  size_t budget;
  {
    std::lock_guard lock(backend->mutex_);
    budget = backend->jobs_.size();
  }
  // Only the jobs queued now, so that a busy poster cannot starve the other sources.
  for (; budget > 0; --budget) {
    std::function<void()> job;
    {
      std::lock_guard lock(backend->mutex_);
      if (backend->exit_requested_ || backend->pending_ || backend->jobs_.empty()) break;
      job = std::move(backend->jobs_.front());
      backend->jobs_.pop_front();
    }
    backend->guarded(job);
  }
  std::lock_guard lock(backend->mutex_);
  if (backend->jobs_.empty() || backend->exit_requested_ || backend->pending_) {
    backend->drain_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void catch_exit_signals() {
  static bool caught = false;
  if (std::exchange(caught, true)) return;
  // GLib's sources stay for the life of the process and run only inside a loop of the default
  // context, which is the one the backend runs; GLib's own handler merely wakes that context.
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(signal, GtkBackend::on_exit_signal, nullptr);
}

gboolean GtkBackend::on_exit_signal(gpointer) {
  GtkBackend* backend = signal_target;
  // Only a loop of a backend runs the default context, so there is one; a nested loop of a
  // library that runs before would leave nothing to end.
  if (backend == nullptr) return G_SOURCE_CONTINUE;
  backend->guarded([backend] {
    if (auto host = backend->host()) {
      host->exit_requested(0);
    } else {
      backend->request_exit(0);
    }
  });
  return G_SOURCE_CONTINUE;
}

bool GtkBackend::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (state_ == LoopState::kEnded) return false;
  jobs_.push_back(std::move(job));
  if (state_ == LoopState::kRunning && drain_source_ == 0) schedule_drain_locked();
  return true;
}

void GtkBackend::request_exit(int code) {
  std::lock_guard lock(mutex_);
  if (state_ == LoopState::kEnded || exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  if (state_ == LoopState::kRunning && started_) g_main_loop_quit(loop_);
}

void GtkBackend::handle_run_event(const RunEvent& event) {
  if (event.kind != RunEventKind::kExit) return;
  // The windows go next, for an exit as for a restart. A menu still open under one is
  // deactivated only once its bar has left the window, and GTK then logs criticals: close it now.
  // Each step lets go of one grab; the bound keeps a menu that takes it again from looping.
  for (int open_menus = 0; open_menus < 8; ++open_menus) {
    GtkWidget* grab = gtk_grab_get_current();
    if (grab == nullptr || !GTK_IS_MENU_SHELL(grab)) break;
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(grab));
  }
}

void GtkBackend::access_changed(const AccessControl& access) { refresh_ipc_pages(access); }

void GtkBackend::exit_cleanup() { remove_fresh_page_ipc_folder(); }

void GtkBackend::restart() {
  std::string error = exec_self(arguments_);
  panic::panic("could not restart the application: " + error);
}

Result<void> GtkBackend::register_scheme(const std::string& scheme) {
  if (!is_ui_thread()) return fail("custom URI schemes are registered on the UI thread");
  route_uri_scheme(scheme, weak_from_this());
  return {};
}

int GtkBackend::large_icon_size() const { return kLargeIconSize; }

Result<RgbaImage> GtkBackend::decode_png(std::string_view bytes) const {
  return decode_png_with_gdk_pixbuf(bytes);
}

namespace {

struct Timer {
  GtkBackend* backend;
  std::function<void()> job;
  guint id = 0;
};

}  // namespace

bool GtkBackend::post_delayed(std::function<void()> job, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  if (state_ == LoopState::kEnded) return false;
  auto* timer = new Timer{this, std::move(job)};
  timer->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), on_timer,
                                 timer, [](gpointer t) { delete static_cast<Timer*>(t); });
  timers_.insert(timer->id);
  return true;
}

gboolean GtkBackend::on_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  GtkBackend* backend = timer->backend;
  {
    std::lock_guard lock(backend->mutex_);
    backend->timers_.erase(timer->id);
    if (backend->state_ != LoopState::kRunning || backend->exit_requested_) return G_SOURCE_REMOVE;
  }
  backend->guarded(timer->job);
  return G_SOURCE_REMOVE;
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(
    const App& app, const std::shared_ptr<WindowCore>& window) {
  if (!is_ui_thread()) return fail("web-view windows are created on the UI thread");
  auto created = GtkWebviewWindow::create(*this, app, window);
  if (!created) return std::unexpected(created.error());
  return std::unique_ptr<NativeWindow>(std::move(*created));
}

// A restart keeps the process id, so the old image's web and network processes, which end once
// its connections to them closed with the exec, are this image's children: GLib reaps them, or
// each update would leave two zombies. Once, before anything of this image starts a child.
static void reap_inherited_children() {
  static bool watched = false;
  if (std::exchange(watched, true)) return;
  auto reaped = [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); };
  for (int child : child_processes()) g_child_watch_add(child, reaped, nullptr);
}

Result<std::shared_ptr<Backend>> create_gtk_backend() {
  reap_inherited_children();
  catch_exit_signals();
  // Before gtk_init, so that its own messages are bridged too.
  install_glib_log_bridge();
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not be initialised: no display");
  WebKitWebContext* context = webkit_web_context_get_default();
  auto backend = std::make_shared<GtkBackend>();
  backend->set_dialog_service(make_gtk_dialog_service());
  backend->set_opener_service(make_gtk_opener_service());
  backend->set_notification_service(make_gtk_notification_service(context));
  return backend;
}

}  // namespace vandrel::shell::gtk
