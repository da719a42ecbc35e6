/*
 * Tests handing URLs to the system handler through the OpenerService that the backend provides.
 * app_on builds an App, with or without the opener component, on a TestBackend. RecordingOpener
 * records each URL it receives and can fail or hold requests, while DroppingOpener discards them.
 * The tests cover several behaviours: only web and mail URLs are passed on, and both the component
 * and a service are needed. The handler's error comes back unchanged. The blocking variant is
 * refused on the UI thread, waits off it, and fails when the service drops the request.
 */
#include "shell/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/components.h"
#include "shell/testing/recording_opener.h"
#include "shell/testing/test_backend.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingOpener;
using testing::TestBackend;

// with_component set to false skips registering the opener component. A failed build is recorded,
// and an empty App is returned.
App app_on(const std::shared_ptr<TestBackend>& backend, bool with_component = true) {
  Builder builder;
  if (with_component) builder.register_shell_plugin(make_opener_component());
  auto built = builder.build(backend, test::test_context());
  EXPECT_TRUE(built.has_value()) << built.error().text();
  return built.value_or(App());
}

// What open_with_system_handler answered, synchronously with the recording opener.
std::optional<Result<void>> open_now(const App& app, const std::string& url) {
  std::optional<Result<void>> answer;
  open_with_system_handler(app, url, [&](Result<void> result) { answer = result; });
  return answer;
}

TEST(OpenWithSystemHandler, HandsOverOnlyWebAndMailUrls) {
  struct Case {
    std::string url;
    bool handed_over;
  };
  // Only the https, http and mailto cases reach the opener. Every other case is refused, and the
  // count of opened URLs shows it never got to the service.
  const Case cases[] = {
      {"https://sign-in.example.test/authorize?x=1#y", true},
      {"http://127.0.0.1:47813/", true},
      {"mailto:support@example.test", true},
      {"file:///etc/passwd", false},
      {"tel:+4912345", false},
      {"javascript:alert(1)", false},
      {"vandrel-start://localhost/", false},
      {"about:blank", false},
      {"/relative/path", false},
      {"", false},
  };
  auto backend = std::make_shared<TestBackend>();
  auto opener = std::make_shared<RecordingOpener>();
  backend->set_opener_service(opener);
  App app = app_on(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The count before each case lets the check below require an increase of exactly one, or of
    // none.
    const size_t before = opener->opened().size();
    auto answer = open_now(app, c.url);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->has_value(), c.handed_over);
    EXPECT_EQ(opener->opened().size(), before + (c.handed_over ? 1 : 0));
    if (c.handed_over) {
      // A URL that is passed on arrives unchanged, query and fragment included.
      EXPECT_EQ(opener->opened().back(), c.url);
    }
  }
}

// Both blocks must fail without opening anything. In the first the backend has a service but the
// component is missing; in the second the component is registered but the backend has no service.
TEST(OpenWithSystemHandler, NeedsTheOpenerComponentAndAService) {
  auto opener = std::make_shared<RecordingOpener>();
  {
    auto backend = std::make_shared<TestBackend>();
    backend->set_opener_service(opener);
    App app = app_on(backend, /*with_component=*/false);
    // Without the component, no service is reported even though the backend holds one.
    EXPECT_EQ(get_opener_service(app), nullptr);
    auto answer = open_now(app, "https://sign-in.example.test/");
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
  }
  {
    auto backend = std::make_shared<TestBackend>();
    App app = app_on(backend);
    EXPECT_EQ(get_opener_service(app), nullptr);
    auto answer = open_now(app, "https://sign-in.example.test/");
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
  }
  // The same opener served both blocks, so an empty list shows neither of them reached it.
  EXPECT_THAT(opener->opened(), IsEmpty());
}

TEST(OpenWithSystemHandler, PassesTheHandlersErrorOn) {
  auto backend = std::make_shared<TestBackend>();
  auto opener = std::make_shared<RecordingOpener>();
  backend->set_opener_service(opener);
  App app = app_on(backend);
  opener->set_failing(true);
  auto answer = open_now(app, "mailto:support@example.test");
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  // The handler's error text is passed on as it was given.
  EXPECT_EQ(answer->error().text(), RecordingOpener::kFailure);
}

// Drops every request uncalled, as a service does that goes away with requests queued.
class DroppingOpener final : public OpenerService {
 public:
  // Drops the callback without ever calling it.
  void open(const std::string&, std::function<void(Result<void>)>) override {}
};

TEST(OpenWithSystemHandlerBlocking, WaitsOffTheUiThreadAndRefusesOnIt) {
  auto backend = std::make_shared<TestBackend>();
  auto opener = std::make_shared<RecordingOpener>();
  backend->set_opener_service(opener);
  App app = app_on(backend);

  // The App was built on the test thread, which counts as the UI thread, so the blocking call is
  // refused there before anything is opened.
  auto on_ui = open_with_system_handler_blocking(app, "https://sign-in.example.test/");
  ASSERT_FALSE(on_ui.has_value());
  EXPECT_THAT(on_ui.error().text(), HasSubstr("UI thread"));
  EXPECT_THAT(opener->opened(), IsEmpty());

  // Holding keeps the worker's request pending, so the test can make the opener fail after the
  // request has arrived but before it is answered.
  opener->hold(true);
  Result<void> waited = fail("not answered");
  std::thread worker(
      [&] { waited = open_with_system_handler_blocking(app, "https://sign-in.example.test/"); });
  // Waits, with a ten-second bound, until the worker's request has reached the opener. Only then
  // is set_failing certain to apply to that pending request.
  ASSERT_TRUE(opener->wait_until_opened(1, std::chrono::seconds(10)));
  opener->set_failing(true);
  opener->release_held();
  worker.join();
  ASSERT_FALSE(waited.has_value());
  // The failure set while the request was held is the answer the blocking call returned, so it
  // waited for the real answer.
  EXPECT_EQ(waited.error().text(), RecordingOpener::kFailure);

  // With no hold and no failure, the opener answers at once and the blocking call succeeds.
  opener->hold(false);
  opener->set_failing(false);
  std::thread second(
      [&] { waited = open_with_system_handler_blocking(app, "https://sign-in.example.test/"); });
  second.join();
  EXPECT_TRUE(waited.has_value());

  // The backend's current service is used at call time. The request the dropping service discards
  // ends in an error, and the worker's join returns.
  backend->set_opener_service(std::make_shared<DroppingOpener>());
  std::thread dropped(
      [&] { waited = open_with_system_handler_blocking(app, "https://sign-in.example.test/"); });
  dropped.join();
  EXPECT_FALSE(waited.has_value());
}

}  // namespace
}  // namespace vandrel::shell
