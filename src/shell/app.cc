/*
 * App is a copyable handle over a shared AppCore and forwards state, context and access control to
 * it. Its UI-thread operations go through the backend: they run inline when already on the UI
 * thread and otherwise post a job. Exit and restart set AppCore state that run() checks after the
 * loop ends.
 */
#include "shell/app.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/channel/channel.h"
#include "base/panic/panic.h"
#include "shell/app_core.h"
#include "shell/backend.h"

namespace vandrel::shell {

bool App::add_state(std::type_index type, std::shared_ptr<void> value) const {
  return core_->add_state(type, std::move(value));
}

void* App::find_state(std::type_index type) const { return core_->find_state(type); }

const ApplicationContext& App::context() const { return core_->context; }

const PackageIdentity& App::package_info() const { return core_->context.package_identity; }

// After a successful merge the backend hears of the new access control on the UI thread. The
// posted job holds a copy of core_, which keeps the core alive until the job runs.
void App::add_capability(const Capability& capability) const {
  if (auto added = core_->access->add_capability(capability); !added) {
    panic::panic("could not add the capability \"" + capability.identifier +
                 "\": " + added.error().text());
  }
  if (core_->backend->is_ui_thread()) {
    core_->backend->access_changed(*core_->access);
  } else {
    core_->backend->post([core = core_] { core->backend->access_changed(*core->access); });
  }
}

const AccessControl& App::access_control() const { return *core_->access; }

// A default-constructed App has no core and returns false.
bool App::post_to_event_loop(std::function<void()> job) const {
  return core_ && core_->backend->post(std::move(job));
}

Result<void> App::dispatch_to_ui_thread(std::function<void()> job) const {
  if (!core_) return fail("the application does not exist");
  // Runs inline on the UI thread, because waiting there for a posted job would block the loop that
  // has to run it.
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

// The job holds only a weak_ptr, so a pending exit request does not keep the core alive; if the
// core is gone, nothing happens.
void App::request_exit(int code) const {
  if (!core_) return;
  std::weak_ptr<AppCore> weak = core_;
  core_->backend->post([weak, code] {
    if (auto core = weak.lock()) core->exit_requested(code);
  });
}

void App::restart_application() const {
  // Set first so that run(), on the UI thread, restarts once the loop ends after the exit request
  // below.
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
  // Panics off the UI thread. After the loop ends, the exit clean-up runs before any restart that
  // was requested.
  if (!core.backend->is_ui_thread()) panic::panic("the event loop must run on the UI thread");
  core.run_handler = std::move(handler);
  const int code = core.backend->run();
  core.finish(code);
  if (core.restart_requested.load()) core.backend->restart();
  return code;
}

Backend& App::backend() const { return *core_->backend; }

// Example: ("open", "path", "expected a string") gives: invalid argument "path" of command open:
// expected a string.
std::string format_argument_error(std::string_view command, std::string_view argument,
                                  std::string_view reader_message) {
  return "invalid argument \"" + std::string(argument) + "\" of command " + std::string(command) +
         ": " + std::string(reader_message);
}

}  // namespace vandrel::shell
