#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/app.h"

namespace vandrel::shell::test {

// Ends a loop that a broken test would otherwise leave running; gone with the test.
class Watchdog {
 public:
  Watchdog(const App& app, guint seconds) : app_(app) {
    id_ = g_timeout_add_seconds(seconds, &Watchdog::fire, this);
  }
  ~Watchdog() {
    if (id_ != 0) g_source_remove(id_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static gboolean fire(gpointer self) {
    auto* watchdog = static_cast<Watchdog*>(self);
    watchdog->id_ = 0;
    ADD_FAILURE() << "the test did not end its loop in time";
    watchdog->app_.request_exit(99);
    return G_SOURCE_REMOVE;
  }
  App app_;
  guint id_ = 0;
};

}  // namespace vandrel::shell::test
