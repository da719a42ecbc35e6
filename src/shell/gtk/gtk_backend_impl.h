#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace vandrel::shell::gtk {

// The GTK backend behind create_gtk_backend, shared by the files of this folder.
class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<void> attach(std::weak_ptr<BackendHost> host) override;
  int run() override;
  bool post(std::function<void()> job) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  void request_exit(int code) override;
  void handle_run_event(const RunEvent& event) override;
  void access_changed(const AccessControl& access) override;
  void exit_cleanup() override;
  [[noreturn]] void restart() override;
  Result<void> register_scheme(const std::string& scheme) override;
  int large_icon_size() const override;
  Result<RgbaImage> decode_png(std::string_view bytes) const override;
  bool post_delayed(std::function<void()> job, std::chrono::milliseconds delay) override;
  Result<std::unique_ptr<NativeWindow>> create_window(
      const App& app, const std::shared_ptr<WindowCore>& window) override;

  std::shared_ptr<BackendHost> host() const;
  std::thread::id ui_thread() const { return ui_thread_; }

  // The key and button presses the application's web views have had, counted together: the
  // number that a request's user gesture carries. UI thread.
  uint64_t user_presses() const { return user_presses_; }
  void count_user_press() { ++user_presses_; }

  // The exit signals' source callback (catch_exit_signals): ends the latest backend's loop as an
  // ordinary exit. UI thread.
  static gboolean on_exit_signal(gpointer);

  // Every callback from GLib, GTK or WebKit runs its C++ inside this: no exception may unwind
  // through their C frames, so a panic is kept, the loop is left and run() rethrows it. Later
  // callbacks do nothing until then. UI thread.
  template <class F>
  void guarded(F&& body) {
    if (pending_) return;
    try {
      body();
    } catch (...) {
      pending_ = std::current_exception();
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
  }

 private:
  enum class LoopState { kIdle, kRunning, kEnded };

  static gboolean on_started(gpointer self);
  static gboolean on_drain(gpointer self);
  static gboolean on_timer(gpointer timer);
  void schedule_drain_locked();

  const std::thread::id ui_thread_;
  const std::vector<std::string> arguments_;

  mutable std::mutex mutex_;
  std::weak_ptr<BackendHost> host_;
  std::deque<std::function<void()>> jobs_;
  guint drain_source_ = 0;
  LoopState state_ = LoopState::kIdle;
  bool started_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  GMainLoop* loop_ = nullptr;  // written on the UI thread under the lock
  std::set<guint> timers_;     // the post_delayed sources not yet run

  std::exception_ptr pending_;  // UI thread only
  uint64_t user_presses_ = 0;   // UI thread only
};

}  // namespace vandrel::shell::gtk
