/*
 * An in-process backend for tests. run drains a job queue until request_exit, and post and
 * post_delayed feed that queue. Each window is a TestWindow that shares a per-label record with
 * the backend: tests read what the program did through window_record and drive it through
 * simulate_* calls into the window core. One mutex guards the backend's own state, and each record
 * has its own mutex, always taken after the backend's when both are held. Switches make window
 * builds and window requests fail on demand.
 */
#include "shell/testing/test_backend.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <utility>

#include "base/home/home.h"
#include "base/panic/panic.h"
#include "shell/app_core.h"
#include "shell/window_core.h"

namespace vandrel::shell::testing {

// The UI thread is the constructing thread. run must be called on that thread for is_ui_thread to
// match the thread that runs the jobs.
TestBackend::TestBackend() : ui_thread_(std::this_thread::get_id()) {}

TestBackend::~TestBackend() = default;

// One live host at a time. A host whose weak pointer has expired can be replaced.
Result<void> TestBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(mutex_);
  if (!host_.expired()) return fail("the backend already serves an application");
  host_ = std::move(host);
  return {};
}

// Jobs run one at a time, outside the lock, in posting order. The exit request is checked before
// the queue, so jobs still queued when exit is requested never run and are dropped by end_loop.
// Returns the code given to request_exit.
int TestBackend::run() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != LoopState::kIdle) panic::panic("the test backend's loop runs only once");
    state_ = LoopState::kRunning;
  }
  // A panic in a job leaves the loop too: the queue is dropped on the way out.
  struct EndOnExit {
    TestBackend* backend;
    ~EndOnExit() { backend->end_loop(); }
  } end_on_exit{this};

  // loop_started runs while the state is kRunning, so jobs it posts are queued, not refused.
  if (auto host = host_.lock()) host->loop_started();
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_requested_ || !jobs_.empty(); });
      if (exit_requested_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// After this, post refuses jobs and request_exit does nothing. The state never goes back to idle,
// so a second run panics.
void TestBackend::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    state_ = LoopState::kEnded;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a dropped job's captures may wake a waiting thread.
  dropped.clear();
}

// Jobs posted before run starts are queued and run once it does. After the loop ends, the job is
// refused and destroyed uncalled, and the result is false.
bool TestBackend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::kEnded) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

bool TestBackend::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

// Only the first request counts. Its code is kept, and later requests, or any after the loop
// ended, are ignored.
void TestBackend::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::kEnded || exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  wake_.notify_all();
}

void TestBackend::handle_run_event(const RunEvent& event) {
  std::lock_guard lock(mutex_);
  run_events_.push_back(event);
}

// The hook is copied under the lock and called outside it, so the hook may call back into the
// backend. Either way, the process then ends through exit_process(0).
void TestBackend::restart() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = restart_hook_;
  }
  if (hook) {
    hook();
  } else {
    panic::write_to_standard_error("test backend: restart\n");
  }
  panic::exit_process(0);
}

Result<void> TestBackend::register_scheme(const std::string& scheme) {
  std::lock_guard lock(mutex_);
  schemes_.push_back(scheme);
  return {};
}

int TestBackend::large_icon_size() const {
  std::lock_guard lock(mutex_);
  return large_icon_size_;
}

// The decoder is copied under the lock, so decoding runs unlocked. With no decoder set, every
// decode fails.
Result<RgbaImage> TestBackend::decode_png(std::string_view bytes) const {
  PngDecoder decoder;
  {
    std::lock_guard lock(mutex_);
    decoder = png_decoder_;
  }
  if (!decoder) return fail("the test backend has no PNG decoder");
  return decoder(bytes);
}

// Only SIGINT and SIGTERM are handled; other signals are ignored. The exit request goes through
// the job queue, and it reaches the host with code 0 only if the host still exists when the job
// runs.
void TestBackend::simulate_signal(int signal) {
  if (signal != SIGINT && signal != SIGTERM) return;
  std::weak_ptr<BackendHost> host;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  post([host] {
    if (auto h = host.lock()) h->exit_requested(0);
  });
}

// Refuses when the host is gone, when the window is not live, or when the window was opened by
// another window (it has an opener label). It also refuses when the page URL does not parse, or
// when it lies outside the pages that access control gives IPC to for that window and web view.
// Calls that pass reach the host with their arguments as compact JSON text.
InvokeReply TestBackend::deliver_ipc(std::string command, json::Value arguments,
                                     std::string window_label, std::string webview_label,
                                     std::string page_url) {
  auto host = host_.lock();
  if (!host) return std::unexpected(std::string("no application"));
  auto window = live_window(window_label);
  if (!window || !window->attributes.opener_label.empty())
    return std::unexpected(std::string(kNoPageIpc));
  // As on the engine, a document that no capability covers in the window has no IPC global.
  auto page = url::Url::parse(page_url);
  auto core = window->app.lock();
  if (!page || !core || !core->access->ipc_pages(window_label, webview_label).covers(*page))
    return std::unexpected(std::string(kNoPageIpc));
  const std::string text = json::write_json_compact(arguments);
  // `.page` points at the local parsed URL, which is valid only for the duration of invoke.
  return host->invoke(PageCall{.command = command,
                               .arguments = text,
                               .window_label = window_label,
                               .webview_label = webview_label,
                               .page_url = page_url,
                               .page = &*page});
}

// Returns nullopt for an unregistered scheme or when there is no host. Only a response given
// before scheme_request returns comes back here; otherwise the result is nullopt.
std::optional<SchemeResponse> TestBackend::deliver_scheme_request(const std::string& scheme,
                                                                  SchemeRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) return std::nullopt;
  }
  auto host = host_.lock();
  if (!host) return std::nullopt;
  // Held through a shared pointer, so the responder may outlive this call without writing to a
  // dead local.
  auto captured = std::make_shared<std::optional<SchemeResponse>>();
  host->scheme_request(scheme, request, SchemeResponder([captured](SchemeResponse response) {
                         *captured = std::move(response);
                       }));
  return std::move(*captured);
}

void TestBackend::deliver_menu_event(std::string id) {
  // Delivered directly on the calling thread, not through the job queue. Ignored when there is no
  // host.
  if (auto host = host_.lock()) host->menu_event(MenuEvent{.id = std::move(id)});
}

std::vector<RunEvent> TestBackend::run_events() const {
  std::lock_guard lock(mutex_);
  return run_events_;
}

std::vector<std::string> TestBackend::registered_schemes() const {
  std::lock_guard lock(mutex_);
  return schemes_;
}

bool TestBackend::loop_ended() const {
  std::lock_guard lock(mutex_);
  return state_ == LoopState::kEnded;
}

size_t TestBackend::pending_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void TestBackend::set_large_icon_size(int size) {
  std::lock_guard lock(mutex_);
  large_icon_size_ = size;
}

void TestBackend::set_png_decoder(PngDecoder decoder) {
  std::lock_guard lock(mutex_);
  png_decoder_ = std::move(decoder);
}

void TestBackend::set_restart_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  restart_hook_ = std::move(hook);
}

}  // namespace vandrel::shell::testing

namespace vandrel::shell::testing {

// A NativeWindow over the shared record. Every change and read locks the record's mutex, and fails
// when requests are refused or the window is destroyed.
class TestBackend::TestWindow final : public NativeWindow {
 public:
  TestWindow(std::shared_ptr<WindowShared> shared, std::weak_ptr<WindowCore> core)
      : shared_(std::move(shared)), core_(std::move(core)) {}

  // Scripts for the main world (an empty world name) and for named worlds are kept in separate
  // lists.
  Result<void> evaluate_script(const std::string& script, const std::string& world) override {
    return change(
        [&](TestWindowRecord& r) {
          if (world.empty()) {
            r.evaluated_scripts.push_back(script);
          } else {
            r.evaluated_world_scripts.push_back({world, script});
          }
        },
        WindowRequest::kScript);
  }
  Result<void> navigate(const std::string& url) override {
    return change([&](TestWindowRecord& r) { r.navigations.push_back(url); },
                  WindowRequest::kNavigation);
  }
  Result<void> reload() override {
    return change([](TestWindowRecord& r) { ++r.reloads; }, WindowRequest::kReload);
  }
  // Reports the record's url. It is set at creation from the attributes and updated by simulated
  // page loads, never by navigate.
  Result<std::string> url() const override {
    return read<std::string>([](const TestWindowRecord& r) { return r.url; }, WindowRequest::kUrl);
  }
  Result<std::string> title() const override {
    // Passes no request kind, like the devtools toggles, show, set_focus and destroy. Only the
    // blanket fail_window_requests switch makes these fail.
    return read<std::string>(
        [](const TestWindowRecord& r) { return r.attributes.title.value_or(""); });
  }
  Result<bool> is_focused() const override {
    return read<bool>([](const TestWindowRecord& r) { return r.focused; }, WindowRequest::kFocus);
  }
  Result<bool> are_developer_tools_open() const override {
    return read<bool>([](const TestWindowRecord& r) { return r.devtools_open; },
                      WindowRequest::kDeveloperToolsState);
  }
  Result<void> open_developer_tools() override {
    return change([](TestWindowRecord& r) { r.devtools_open = true; });
  }
  Result<void> close_developer_tools() override {
    return change([](TestWindowRecord& r) { r.devtools_open = false; });
  }
  Result<void> show() override {
    // Showing gives the window focus only when its attributes asked for focus.
    return change([](TestWindowRecord& r) {
      r.visible = true;
      if (r.attributes.focused) r.focused = true;
    });
  }
  Result<void> set_focus() override {
    return change([](TestWindowRecord& r) { r.focused = true; });
  }
  Result<void> destroy() override {
    // After the record is marked gone and the record lock is released, the core hears kDestroyed.
    // A second destroy fails in change, so the core hears it once through this path.
    auto done = change([](TestWindowRecord& r) {
      r.destroyed = true;
      r.visible = false;
      r.focused = false;
    });
    if (!done) return done;
    if (auto core = core_.lock()) core->window_event(WindowEventKind::kDestroyed);
    return {};
  }
  WindowGeometry geometry() const override {
    std::lock_guard lock(shared_->mutex);
    // The visible flag comes from the record, not from the stored geometry, so show and destroy
    // are reflected here.
    WindowGeometry geometry = shared_->record.geometry;
    geometry.visible = shared_->record.visible;
    return geometry;
  }
  // Ignores both failure switches and the destroyed state. The applied_geometry copy lets tests
  // tell what the program applied apart from what the window later reported.
  void apply_geometry(const WindowGeometry& geometry) override {
    std::lock_guard lock(shared_->mutex);
    shared_->record.applied_geometry = geometry;
    shared_->record.geometry = geometry;
  }

 private:
  // Refusal is checked before destruction, so a refused request on a destroyed window reports the
  // refusal. `body` runs under the record lock.
  Result<void> change(const std::function<void(TestWindowRecord&)>& body,
                      std::optional<WindowRequest> kind = std::nullopt) {
    std::lock_guard lock(shared_->mutex);
    if (refuses(kind)) return fail("test backend: the window refuses requests");
    if (shared_->record.destroyed) return fail("test backend: the window is gone");
    body(shared_->record);
    return {};
  }
  template <class T>
  Result<T> read(const std::function<T(const TestWindowRecord&)>& body,
                 std::optional<WindowRequest> kind = std::nullopt) const {
    std::lock_guard lock(shared_->mutex);
    if (refuses(kind)) return fail("test backend: the window refuses requests");
    if (shared_->record.destroyed) return fail("test backend: the window is gone");
    return body(shared_->record);
  }

  // Under the shared mutex.
  bool refuses(std::optional<WindowRequest> kind) const {
    // The blanket switch refuses every request. A per-kind switch affects only requests that pass
    // that kind.
    return shared_->failing || (kind && shared_->failing_requests.contains(*kind));
  }

  std::shared_ptr<WindowShared> shared_;
  std::weak_ptr<WindowCore> core_;
};

// The delay is ignored: the job is queued as if posted now, so it runs in order with the other
// jobs.
bool TestBackend::post_delayed(std::function<void()> job, std::chrono::milliseconds) {
  return post(std::move(job));
}

Result<std::unique_ptr<NativeWindow>> TestBackend::create_window(
    const App& app, const std::shared_ptr<WindowCore>& window) {
  // An opener label must name a window that is found, not destroyed and has a native window.
  // Otherwise the build fails before anything is recorded.
  const std::string& opener_label = window->attributes.opener_label;
  if (!opener_label.empty()) {
    auto opener = app.core()->find_window(opener_label);
    if (!opener || opener->destroyed || !opener->native)
      return fail("the opener \"" + opener_label + "\" has no web view");
  }
  auto shared = std::make_shared<WindowShared>();
  TestWindowRecord& record = shared->record;
  record.attributes = window->attributes;
  // The record keeps only whether each hook was given, then drops the hooks themselves.
  record.had_navigation_hook = static_cast<bool>(record.attributes.navigation_hook);
  record.had_new_window_hook = static_cast<bool>(record.attributes.new_window_hook);
  record.had_page_load_hook = static_cast<bool>(record.attributes.page_load_hook);
  record.had_reloads_stopped_hook = static_cast<bool>(record.attributes.reloads_stopped_hook);
  // The hooks' captures belong to the window alone.
  record.attributes.navigation_hook = nullptr;
  record.attributes.new_window_hook = nullptr;
  record.attributes.page_load_hook = nullptr;
  record.attributes.load_failed_hook = nullptr;
  record.attributes.reloads_stopped_hook = nullptr;
  // The initial URL, inner size and position seed the record; sizes and positions are cast to int,
  // which drops any fraction.
  record.url = record.attributes.url;
  if (record.attributes.inner_size) {
    record.geometry.width = static_cast<int>(record.attributes.inner_size->width);
    record.geometry.height = static_cast<int>(record.attributes.inner_size->height);
  }
  if (record.attributes.position) {
    record.geometry.x = static_cast<int>(record.attributes.position->x);
    record.geometry.y = static_cast<int>(record.attributes.position->y);
  }
  std::lock_guard lock(mutex_);
  // The switch is checked only once the record is built. Each failed build uses up one count and
  // returns before the window is registered, so fail_window_builds(2) fails the next two builds.
  if (failing_builds_ > 0) {
    --failing_builds_;
    return fail("test backend: the window could not be built");
  }
  // A window built under a label already in the map replaces the earlier entry.
  windows_[window->label] = WindowEntry{shared, window};
  // Windows built while simulate_new_window_request runs for this opener are noted, so it can
  // check an answer that names a window.
  if (requesting_label_ && opener_label == *requesting_label_)
    built_for_request_.push_back(window.get());
  return std::make_unique<TestWindow>(std::move(shared), window);
}

// Returns nullptr for an unknown label, a core that has gone, or a core marked destroyed.
std::shared_ptr<WindowCore> TestBackend::live_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  auto core = found->second.core.lock();
  return core && !core->destroyed ? core : nullptr;
}

// The backend lock is released before the record lock is taken. Destroyed windows still return
// their record.
std::optional<TestWindowRecord> TestBackend::window_record(const std::string& label) const {
  std::shared_ptr<WindowShared> shared;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    shared = found->second.shared;
  }
  std::lock_guard lock(shared->mutex);
  return shared->record;
}

// The sequence is a started event, then the url update, then a finished event, with no backend
// lock held during the core's callbacks. The label is known to be in the map because live_window
// found it.
void TestBackend::simulate_page_load(const std::string& label, const std::string& url) {
  auto core = live_window(label);
  if (!core) return;
  core->page_loaded(url, PageLoadEvent::kStarted);
  {
    std::lock_guard lock(mutex_);
    auto& shared = *windows_[label].shared;
    std::lock_guard record_lock(shared.mutex);
    shared.record.url = url;
  }
  core->page_loaded(url, PageLoadEvent::kFinished);
}

std::optional<bool> TestBackend::simulate_navigation_request(const std::string& label,
                                                             const std::string& url,
                                                             UserGesture gesture) {
  auto core = live_window(label);
  if (!core) return std::nullopt;
  return core->navigation_requested(url, gesture);
}

std::optional<NewWindowAnswer> TestBackend::simulate_new_window_request(
    const std::string& label, const std::string& url, NewWindowFeatures features) {
  auto core = live_window(label);
  if (!core) return std::nullopt;
  // The requesting label and built list are saved and restored around the call, so a nested
  // request made by a handler sees only its own builds.
  std::optional<std::string> previous_label;
  std::vector<const WindowCore*> previous_built;
  {
    std::lock_guard lock(mutex_);
    previous_label = std::exchange(requesting_label_, label);
    previous_built = std::exchange(built_for_request_, {});
  }
  NewWindowAnswer answer = core->new_window_requested(url, std::move(features));
  std::vector<const WindowCore*> built;
  {
    std::lock_guard lock(mutex_);
    requesting_label_ = std::move(previous_label);
    built = std::exchange(built_for_request_, std::move(previous_built));
  }
  // An answer that names a window not built during this request for this opener is turned into a
  // denial.
  if (answer.kind == NewWindowAnswer::Kind::kUseWindow &&
      std::find(built.begin(), built.end(), answer.window.get()) == built.end()) {
    return NewWindowAnswer::deny();
  }
  return answer;
}

// Returns true when the core's failure handling takes the load: there is no finished event and url
// is unchanged. Otherwise the load finishes, url is updated, and the result is false; nullopt
// means the window is not live.
std::optional<bool> TestBackend::simulate_page_load_failure(const std::string& label,
                                                            const std::string& url,
                                                            const std::string& error) {
  auto core = live_window(label);
  if (!core) return std::nullopt;
  core->page_loaded(url, PageLoadEvent::kStarted);
  if (core->page_load_failed(url, error)) return true;
  core->page_loaded(url, PageLoadEvent::kFinished);
  {
    std::lock_guard lock(mutex_);
    auto& shared = *windows_[label].shared;
    std::lock_guard record_lock(shared.mutex);
    shared.record.url = url;
  }
  return false;
}

void TestBackend::simulate_user_close(const std::string& label) {
  auto core = live_window(label);
  if (!core) return;
  // Listeners hear the close request first. The window is then destroyed unless it is already
  // destroyed or has no native window.
  core->window_event(WindowEventKind::kCloseRequested);
  if (core->native && !core->destroyed) (void)core->native->destroy();
}

void TestBackend::simulate_web_process_crash(const std::string& label) {
  if (auto core = live_window(label)) core->web_process_crashed();
}

void TestBackend::simulate_page_close(const std::string& label) {
  auto core = live_window(label);
  // Closes only when the core agrees to the page's close request and still has a native window.
  if (core && core->page_close_requested() && core->native) (void)core->native->destroy();
}

void TestBackend::simulate_download(const std::string& label, const std::string& url,
                                    const std::string& suggested_name, const std::string& content,
                                    std::optional<std::string> failure) {
  // The label and current page url are passed only for a live window; otherwise both are empty.
  auto core = live_window(label);
  std::string page_url;
  std::optional<std::string> folder;
  {
    std::lock_guard lock(mutex_);
    folder = download_folder_;
    if (core) {
      auto& shared = *windows_[label].shared;
      std::lock_guard record_lock(shared.mutex);
      page_url = shared.record.url;
    }
  }
  // Nothing happens when no job is started.
  auto job = DownloadJob::start(host_.lock(), core ? label : std::string(), page_url, url);
  if (!job) return;
  // The job picks the destination from the suggested name, the test's folder (if any) and the home
  // directory. With no destination nothing is written. With a failure text the failure is reported
  // and nothing is written. finished is called in every started case.
  if (auto path = job->destination(suggested_name, folder ? folder->c_str() : nullptr,
                                   home::user_home_directory())) {
    if (failure) {
      job->failed(*failure);
    } else {
      std::ofstream out(*path, std::ios::binary);
      out << content;
    }
  }
  job->finished();
}

void TestBackend::set_download_folder(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  download_folder_ = std::move(folder);
}

// The geometry and visibility are stored before geometry_changed, so the core reads the new
// values.
void TestBackend::simulate_geometry_change(const std::string& label,
                                           const WindowGeometry& geometry) {
  auto core = live_window(label);
  if (!core) return;
  {
    std::lock_guard lock(mutex_);
    auto& shared = *windows_[label].shared;
    std::lock_guard record_lock(shared.mutex);
    shared.record.geometry = geometry;
    shared.record.visible = geometry.visible;
  }
  core->geometry_changed();
}

// nullopt blurs every window. Only windows whose focus actually changes get an event; these are
// collected under the locks and delivered after. With A focused and B asked for, A's kBlurred
// comes before B's kFocused, whatever the map order.
void TestBackend::set_focused_window(std::optional<std::string> label) {
  std::vector<std::pair<std::shared_ptr<WindowCore>, WindowEventKind>> changes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, entry] : windows_) {
      auto core = entry.core.lock();
      if (!core || core->destroyed) continue;
      std::lock_guard record_lock(entry.shared->mutex);
      const bool focused = label && *label == name;
      if (entry.shared->record.focused == focused) continue;
      entry.shared->record.focused = focused;
      changes.emplace_back(core, focused ? WindowEventKind::kFocused : WindowEventKind::kBlurred);
    }
  }
  // Blurred before Focused, as a window system reports a change of focus.
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    // The stable sort keeps map order within the blurred group and within the focused group.
    return a.second == WindowEventKind::kBlurred && b.second != WindowEventKind::kBlurred;
  });
  for (auto& [core, kind] : changes) core->window_event(kind);
}

// Unknown labels are ignored. This is the blanket switch for every request of the window.
void TestBackend::fail_window_requests(const std::string& label, bool failing) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  std::lock_guard record_lock(found->second.shared->mutex);
  found->second.shared->failing = failing;
}

// Adds or removes one request kind; unknown labels are ignored.
void TestBackend::fail_window_request(const std::string& label, WindowRequest request,
                                      bool failing) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  std::lock_guard record_lock(found->second.shared->mutex);
  if (failing) {
    found->second.shared->failing_requests.insert(request);
  } else {
    found->second.shared->failing_requests.erase(request);
  }
}

// Sets the count rather than adding to it; zero or less stops failing builds.
void TestBackend::fail_window_builds(int count) {
  std::lock_guard lock(mutex_);
  failing_builds_ = count;
}

}  // namespace vandrel::shell::testing
