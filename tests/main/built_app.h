#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "main/application_context.h"
#include "shell/app.h"
#include "shell/testing/test_backend.h"

namespace vandrel::desktop::test {

// An application built from the program's own context on the in-memory backend.
class BuiltAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::Builder().build(backend_, build_application_context({}, *backend_));
    ASSERT_TRUE(built.has_value()) << built.error().text();
    app_ = *built;
  }
  // Ends an application that the test left unrun: the exit clean-up destroys its windows, whose
  // hooks hold the application.
  void TearDown() override {
    if (!app_.core() || backend_->loop_ended()) return;
    app_.request_exit(0);
    app_.run({});
  }

  std::shared_ptr<shell::testing::TestBackend> backend_ =
      std::make_shared<shell::testing::TestBackend>();
  shell::App app_;
};

}  // namespace vandrel::desktop::test
