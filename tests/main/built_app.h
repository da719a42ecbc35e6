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

  std::shared_ptr<shell::testing::TestBackend> backend_ =
      std::make_shared<shell::testing::TestBackend>();
  shell::App app_;
};

}  // namespace vandrel::desktop::test
