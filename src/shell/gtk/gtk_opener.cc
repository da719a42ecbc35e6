#include "shell/gtk/gtk_opener.h"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/panic/panic.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kThreadName[] = "vandrel-opener";

struct Request {
  std::string url;
  std::function<void(Result<void>)> done;
};

// What the service and its thread share; the thread keeps it as long as it runs.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Request> requests;
  bool closed = false;
};

Result<void> launch(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "the default handler could not be started";
  g_clear_error(&error);
  return fail(text);
}

void serve(const std::shared_ptr<Queue>& queue) {
  while (true) {
    Request request;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->closed || !queue->requests.empty(); });
      if (queue->closed) return;
      request = std::move(queue->requests.front());
      queue->requests.pop_front();
    }
    Result<void> result = launch(request.url);
    // The panic hook has reported a panic of `done`; the next request still runs.
    panic::catch_panic([&] { request.done(std::move(result)); });
  }
}

// A thread of its own rather than GLib's pool: queued requests must be dropped, waking their
// waiters, when the service goes, and a launch hung on the bus must not hold up the exit.
class GtkOpenerService final : public OpenerService {
 public:
  GtkOpenerService() : queue_(std::make_shared<Queue>()) {}
  ~GtkOpenerService() override {
    std::deque<Request> dropped;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
      dropped.swap(queue_->requests);
    }
    queue_->wake.notify_all();
  }

  void open(const std::string& url, std::function<void(Result<void>)> done) override {
    Result<void> queued;
    {
      std::lock_guard lock(queue_->mutex);
      if (!started_) {
        // Left to run on its own: the handle is dropped, and the thread ends once closed.
        auto started = panic::start_thread<bool>({.name = kThreadName}, [queue = queue_] {
          serve(queue);
          return true;
        });
        if (started) {
          started_ = true;
        } else {
          queued = fail("the system handler's thread could not start: " + started.error().text());
        }
      }
      if (queued) queue_->requests.push_back(Request{url, std::move(done)});
    }
    if (!queued) {
      done(std::move(queued));
      return;
    }
    queue_->wake.notify_all();
  }

 private:
  std::shared_ptr<Queue> queue_;
  bool started_ = false;  // under the queue's lock
};

}  // namespace

std::shared_ptr<OpenerService> make_gtk_opener_service() {
  return std::make_shared<GtkOpenerService>();
}

}  // namespace vandrel::shell::gtk
