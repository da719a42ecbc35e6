/*
 * Tests download_address, which cuts a data URL at its first comma so that the data stays out of
 * the log. It also tests the records log_download writes. A child builds an app with log_download
 * as its download hook, opens the main window and simulates three downloads. The parent then
 * checks one record per download, in order, with its level, event, scrubbed message and window
 * context.
 */
#include "main/download_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log_home.h"
#include "main/app_windows.h"
#include "main/application_context.h"
#include "main/desktop_config.h"
#include "shell/testing/test_backend.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;

TEST(DownloadAddress, LeavesOutTheContentOfDataUrls) {
  struct Case {
    const char* url;
    const char* address;
  };
  // Only a "data:" prefix is cut, in any case, and the cut falls just before the first comma.
  // "data" without a colon stays whole.
  const Case cases[] = {
      {"https://app.example/report.pdf?sig=1", "https://app.example/report.pdf?sig=1"},
      {"blob:https://app.example/9f2c", "blob:https://app.example/9f2c"},
      {"data:text/csv;base64,YSxiLGMK", "data:text/csv;base64"},
      {"DATA:,secret", "DATA:"},
      {"data", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(download_address(c.url), c.address);
  }
}

using DownloadRecordTest = test::LogHomeTest;

TEST_F(DownloadRecordTest, EachDownloadGivesOneRecordWithItsScrubbedAddressAndOutcome) {
  const std::string origin = hosted_url().origin().ascii_serialization();
  // Puts user info after the scheme separator and adds a query and a fragment. The expected record
  // keeps only origin and path, so all three must be dropped.
  const std::string with_secrets = origin.substr(0, origin.find("://") + 3) + "me:pw@" +
                                   origin.substr(origin.find("://") + 3) +
                                   "/files/report.pdf?token=abc#page=2";
  EXPECT_EXIT(log_in_child([&] {
                auto backend = std::make_shared<TestBackend>();
                backend->set_download_folder(home_ + "/Downloads");
                shell::Builder builder;
                builder.on_download(log_download);
                auto app = builder.build(backend, build_application_context({}, *backend));
                // Distinct exit codes show which step failed, because the parent expects 0.
                if (!app) panic::exit_process(3);
                if (!create_app_window(*app, "main", hosted_url())) panic::exit_process(4);
                backend->simulate_page_load("main", origin + "/files");
                backend->simulate_download("main", with_secrets, "report.pdf", "%PDF");
                // The fifth argument is the failure reason, which ends up after "failed:" in a
                // WARN record.
                backend->simulate_download("main", origin + "/broken", "b.txt", "", "reset");
                // After the page moves to another origin, the next download is refused, and its
                // address is still cut at the comma.
                backend->simulate_page_load("main", "https://elsewhere.example/");
                backend->simulate_download("main", "data:text/plain,hello", "x.txt", "hello");
              }),
              ::testing::ExitedWithCode(0), "");

  struct Expected {
    const char* level;
    const char* event;
    std::string message;
  };
  const Expected expected[] = {
      {"INFO", "download_saved", origin + "/files/report.pdf saved as report.pdf"},
      {"WARN", "download_failed", origin + "/broken failed: reset"},
      {"WARN", "download_refused",
       "data:text/plain refused: no capability covers the page that started it"},
  };
  std::vector<json::Value> found;
  for (const json::Value& record : records()) {
    // records() already leaves out app_started and native_log, so only records whose event begins
    // with "download_" are kept.
    if (record["msg"].get<std::string>().starts_with("download_")) found.push_back(record);
  }
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(expected[i].event);
    EXPECT_EQ(found[i]["level"], expected[i].level);
    EXPECT_EQ(found[i]["msg"], expected[i].event);
    EXPECT_EQ(found[i]["message"], expected[i].message);
    // Every download starts in the main window, so each context names it.
    EXPECT_EQ(found[i]["context"], (json::Value{{"window", "main"}}));
  }
  // The saved download lands in the backend's download folder under its suggested name.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home_) / "Downloads" / "report.pdf"));
}

}  // namespace
}  // namespace vandrel::desktop
