/*
 * Checks web views opened for a page's new-window request on the in-memory TestBackend. The
 * fixture ends every test by requesting exit and running the loop. related_to builds attributes
 * that name an opener label. The first test checks that a popup is built only while its opener
 * exists and still has a web view. The second drives one opener's new_window_hook through four
 * behaviours, checking both the answer the backend reports and the features the hook received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"
#include "shell/window_core.h"
#include "test_context.h"

// New-window requests on the in-memory backend, which answers them as the GTK backend does.

namespace vandrel::shell {
namespace {

using ::testing::HasSubstr;
using testing::TestBackend;

struct Fixture {
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  App app;
  Fixture() {
    auto built = Builder().build(backend, test::test_context());
    EXPECT_TRUE(built.has_value()) << built.error().text();
    if (built) app = *built;
  }
  // The exit is requested before the loop runs, so run returns at once and the loop's exit
  // clean-up handles the windows the test left behind.
  ~Fixture() {
    app.request_exit(0);
    app.run({});
  }
};

// Loads about:blank and sets opener_label, which makes the built window a popup of the window
// labelled opener.
WindowAttributes related_to(const std::string& label, const std::string& opener) {
  auto attributes = new_window_attributes(label, "about:blank");
  attributes.opener_label = opener;
  return attributes;
}

// A popup is refused when its opener is unknown, and again once the opener has been closed.
TEST(NewWindowRequest, APopupNeedsAnOpenerWithAWebView) {
  Fixture f;
  auto none = build_webview_window(f.app, related_to("popup-1", "nobody"));
  ASSERT_FALSE(none.has_value());
  // The error quotes the missing opener's label, and no window is left registered under the
  // popup's label.
  EXPECT_THAT(none.error().text(), HasSubstr("\"nobody\" has no web view"));
  EXPECT_FALSE(find_webview_window(f.app, "popup-1"));

  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("opener", "about:blank")));
  ASSERT_TRUE(build_webview_window(f.app, related_to("popup-2", "opener")));
  // After the user closes the opener it no longer has a web view, so a further popup of it is
  // refused.
  f.backend->simulate_user_close("opener");
  EXPECT_FALSE(build_webview_window(f.app, related_to("popup-3", "opener")).has_value());
}

// The backend reports kUseWindow only when the hook answers with a window that was built during
// that same request and names the requester as its opener. Every other answer comes back as kDeny.
TEST(NewWindowRequest, UseWindowHoldsOnlyForAWindowBuiltForThisRequest) {
  enum class Hook { kBuildRelated, kBuildUnrelated, kEarlierWindow, kDeny };
  struct Case {
    const char* name;
    Hook hook;
    NewWindowAnswer::Kind answer;
  };
  const Case cases[] = {
      {"a related window built for the request", Hook::kBuildRelated,
       NewWindowAnswer::Kind::kUseWindow},
      {"a window without the requester as opener", Hook::kBuildUnrelated,
       NewWindowAnswer::Kind::kDeny},
      {"a window built before the request", Hook::kEarlierWindow, NewWindowAnswer::Kind::kDeny},
      {"a denial", Hook::kDeny, NewWindowAnswer::Kind::kDeny},
  };
  Fixture f;
  int built = 0;
  std::optional<WebviewWindow> earlier;
  std::optional<NewWindowFeatures> seen;
  // The hook captures this by reference, so setting it before each request changes how the same
  // hook answers.
  Hook hook = Hook::kDeny;
  auto opener = new_window_attributes("opener", "https://app.example.test/");
  opener.new_window_hook = [&](const url::Url&, const NewWindowFeatures& features) {
    seen = features;
    // The counter gives each built window its own label, since a label cannot be reused while its
    // window exists.
    const std::string label = "built-" + std::to_string(++built);
    switch (hook) {
      case Hook::kBuildRelated:
        return NewWindowAnswer::use_window(
            *build_webview_window(f.app, related_to(label, "opener")));
      case Hook::kBuildUnrelated:
        return NewWindowAnswer::use_window(
            *build_webview_window(f.app, new_window_attributes(label, "about:blank")));
      case Hook::kEarlierWindow:
        return NewWindowAnswer::use_window(*earlier);
      case Hook::kDeny:
        break;
    }
    return NewWindowAnswer::deny();
  };
  ASSERT_TRUE(build_webview_window(f.app, std::move(opener)));
  // Built with the right opener but before any request, so it differs from the kBuildRelated case
  // only in when it was built.
  earlier = *build_webview_window(f.app, related_to("earlier", "opener"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hook = c.hook;
    NewWindowFeatures features;
    features.position = LogicalPosition{10, 20};
    features.size = LogicalSize{300, 400};
    // Cleared so that each case proves the hook ran again for its own request.
    seen.reset();
    auto answer = f.backend->simulate_new_window_request("opener", "about:blank", features);
    ASSERT_TRUE(answer.has_value());
    // kBuildUnrelated and kEarlierWindow both answer use_window, yet the backend reports kDeny for
    // them.
    EXPECT_EQ(answer->kind, c.answer);
    // The page's features reach the hook as given, with the requester as the opener.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->opener_label, "opener");
    ASSERT_TRUE(seen->position && seen->size);
    EXPECT_EQ(seen->position->x, 10);
    EXPECT_EQ(seen->size->height, 400);
  }
}

}  // namespace
}  // namespace vandrel::shell
