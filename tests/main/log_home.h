#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/panic/panic.h"
#include "logging/diagnostics_log.h"
#include "logging/log_writer.h"

namespace vandrel::desktop::test {

// A temporary home folder for a death test's child, whose diagnostics log the parent reads
// afterwards. The threadsafe child re-runs the test from its start: it finds the parent's folder
// in an environment variable instead of making one of its own.
class LogHomeTest : public ::testing::Test {
 protected:
  static constexpr char kHomeVariable[] = "VANDREL_MAIN_TEST_HOME";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kHomeVariable)) {
      home_ = inherited;
      return;
    }
    std::string pattern = ::testing::TempDir() + "vandrel-main-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv(kHomeVariable, home_.c_str(), 1);
    owner_ = true;
  }
  void TearDown() override {
    if (!owner_) return;
    unsetenv(kHomeVariable);
    std::filesystem::remove_all(home_);
  }

  // In the child: opens the log under the home folder, runs `body`, flushes and ends with 0.
  [[noreturn]] void log_in_child(const std::function<void()>& body) const {
    setenv("HOME", home_.c_str(), 1);
    if (auto opened = logging::init_diagnostics_log(); !opened) {
      panic::write_to_standard_error(opened.error().text() + "\n");
      panic::exit_process(2);
    }
    body();
    logging::flush_logs();
    panic::exit_process(0);
  }

  // The program's own records, leaving out "app_started" and bridged facade messages.
  std::vector<json::Value> records() const {
    std::vector<json::Value> found;
    std::ifstream in(std::filesystem::path(home_) / ".vandrel" / "logs" / logging::log_file_name());
    for (std::string line; std::getline(in, line);) {
      json::Value record = json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(record.is_object()) << line;
      if (!record.is_object()) continue;
      const std::string event = record.value("msg", "");
      if (event != "native_log" && event != "app_started") found.push_back(record);
    }
    return found;
  }

  std::string home_;
  bool owner_ = false;
};

}  // namespace vandrel::desktop::test
