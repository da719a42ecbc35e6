// Scripts in worlds of their own, in the real engine: they share the page's DOM but none of its
// JavaScript objects, run before the page's own world, are reached by name from the UI process,
// and come back in the document that replaces a crashed web process.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/json/json.h"
#include "eventually.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/webview_window.h"
#include "web_processes.h"
#include "webview_scenario.h"

namespace vandrel::shell {
namespace {

constexpr char kScheme[] = "vandrel-world-test";
constexpr char kPageUrl[] = "vandrel-world-test://localhost/page";
constexpr char kWorld[] = "vandrel-test-world";

// Each script world adds a capture listener on the window, which writes into the DOM they share
// when the page dispatches to it, so the order in which they ran shows there; the page's own
// replaced prototype and global stay its own.
constexpr char kWorldScript[] = R"(
  window.fromWorld = typeof window.fromPage + ' ' + typeof Element.prototype.attachShadow;
  window.addEventListener('probe', () => { document.documentElement.dataset.order += ',world'; },
                          true);)";
constexpr char kShellScript[] = R"(
  window.addEventListener('probe', () => { document.documentElement.dataset.order += ',shell'; },
                          true);)";
constexpr char kPage[] = R"(<!doctype html><title>loading</title><script>
  window.fromPage = 'page';
  Element.prototype.attachShadow = 'replaced by the page';
  window.addEventListener('probe', () => { document.documentElement.dataset.order += ',page'; },
                          true);
  document.documentElement.dataset.order = 'start';
  window.dispatchEvent(new Event('probe'));
  document.title = JSON.stringify({order: document.documentElement.dataset.order,
                                   sees: typeof window.fromWorld});
</script>)";

json::Value reported(const App& app, const WebviewWindow& window) {
  std::string title;
  test::eventually([&] {
    title = test::page_title(app, window);
    return title.starts_with("{");
  });
  return json::Value::parse(title, nullptr, false);
}

TEST(ScriptWorld, SharesTheDomButNoneOfThePagesObjectsAndComesBackAfterACrash) {
  auto backend = gtk::create_gtk_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().text();
  Builder builder;
  builder.register_custom_protocol(kScheme, [](const App&, const SchemeRequest&,
                                               SchemeResponder responder) {
    responder.respond(
        {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = kPage});
  });
  auto app = builder.build(*backend, ApplicationContext{});
  ASSERT_TRUE(app.has_value()) << app.error().text();
  bool skipped = false;
  test::run_then_exit(*app, [&](const App& a) {
    auto attributes = new_window_attributes("main", kPageUrl);
    add_initialization_script(attributes, kShellScript);
    add_initialization_script(attributes, WorldScript{kWorld, kWorldScript});
    auto built = build_webview_window(a, std::move(attributes));
    ASSERT_TRUE(built.has_value()) << built.error().text();
    const WebviewWindow window = *built;
    const json::Value expected =
        json::Value::parse(R"({"order":"start,world,shell,page","sees":"undefined"})");
    EXPECT_EQ(reported(a, window), expected);

    struct Case {
      std::string world;
      std::string script;
      std::string title;
    };
    const Case cases[] = {
        // The world's own global, by its name from the UI process.
        {kWorld, "document.title = 'world: ' + window.fromWorld", "world: undefined function"},
        {"", "document.title = 'page: ' + typeof window.fromWorld", "page: undefined"},
        // Another name is another world, empty at first.
        {"vandrel-other-world", "document.title = 'other: ' + typeof window.fromWorld",
         "other: undefined"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.world);
      ASSERT_TRUE(c.world.empty() ? window.evaluate_script(c.script)
                                  : window.evaluate_script(WorldScript{c.world, c.script}));
      EXPECT_TRUE(test::eventually([&] { return test::page_title(a, window) == c.title; }))
          << test::page_title(a, window);
    }

    auto processes = test::web_processes();
    if (processes.empty()) {
      skipped = true;
      return;
    }
    // JavaScriptCore handles SIGSEGV itself; an uncatchable end is what a crash looks like.
    for (pid_t pid : processes) kill(pid, SIGKILL);
    EXPECT_EQ(reported(a, window), expected);
    ASSERT_TRUE(window.evaluate_script(WorldScript{kWorld, cases[0].script}));
    EXPECT_TRUE(test::eventually([&] { return test::page_title(a, window) == cases[0].title; }));
  });
  if (skipped) GTEST_SKIP() << "no web process of this process found to crash";
}

}  // namespace
}  // namespace vandrel::shell
