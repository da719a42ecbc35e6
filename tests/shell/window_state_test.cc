#include "shell/window_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/app.h"
#include "shell/components.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::HasSubstr;

TEST(WindowStatePath, FollowsTheXdgRule) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    const char* identifier;
    const char* path;  // empty: an error
  };
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", "/xdg", "/home/u", "app.id", "/xdg/app.id/.window-state.json"},
      {"relative XDG_CONFIG_HOME", "xdg", "/home/u", "app.id",
       "/home/u/.config/app.id/.window-state.json"},
      {"empty XDG_CONFIG_HOME", "", "/home/u", "app.id",
       "/home/u/.config/app.id/.window-state.json"},
      {"no XDG_CONFIG_HOME", nullptr, "/home/u", "app.id",
       "/home/u/.config/app.id/.window-state.json"},
      {"no folder at all", nullptr, nullptr, "app.id", ""},
      {"no identifier", "/xdg", "/home/u", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = window_state_path(c.identifier, ".window-state.json", c.xdg, c.home);
    if (*c.path == '\0') {
      EXPECT_FALSE(path.has_value());
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().text();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(WindowStateFile, RoundTripsThroughTheFileAndSkipsUnreadableEntries) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "window-state-round-trip";
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "app.id" / ".window-state.json").string();
  EXPECT_EQ(read_window_state_file(path).value_or(WindowStates{{"x", {}}}), WindowStates{});

  WindowStates states;
  states["main"] = WindowGeometry{.width = 1440,
                                  .height = 1000,
                                  .x = 20,
                                  .y = -30,
                                  .maximized = true,
                                  .visible = true,
                                  .decorated = false,
                                  .fullscreen = false};
  states["window-1"] =
      WindowGeometry{.width = 900, .height = 640, .visible = false, .fullscreen = true};
  ASSERT_TRUE(write_window_state_file(path, states).has_value());
  auto read = read_window_state_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, states);
  // Only the file itself is left: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app.id"), {}), 1);

  auto parsed = parse_window_states(
      R"({"ok":{"width":10.0,"height":20},"no-height":{"width":10},"zero":{"width":0,"height":5},)"
      R"("not-an-object":3})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->at("ok"), (WindowGeometry{.width = 10, .height = 20}));
  EXPECT_FALSE(parse_window_states("[1,2]").has_value());
  EXPECT_FALSE(parse_window_states("{broken").has_value());
}

TEST(WindowStateMerge, KeepsTheNormalSizeWhileMaximizedOrFullScreen) {
  const WindowGeometry before{.width = 800, .height = 600, .x = 10, .y = 20};
  struct Case {
    const char* name;
    WindowGeometry now;
    WindowGeometry kept;
  };
  const Case cases[] = {
      {"moved and resized",
       {.width = 900, .height = 700, .x = 1, .y = 2},
       {.width = 900, .height = 700, .x = 1, .y = 2}},
      {"maximized",
       {.width = 1920, .height = 1200, .x = 0, .y = 0, .maximized = true},
       {.width = 800, .height = 600, .x = 10, .y = 20, .maximized = true}},
      {"full screen",
       {.width = 1920, .height = 1200, .x = 0, .y = 0, .fullscreen = true},
       {.width = 800, .height = 600, .x = 10, .y = 20, .fullscreen = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_window_geometry(before, c.now), c.kept);
  }
  const WindowGeometry first{.width = 1920, .height = 1200, .maximized = true};
  EXPECT_EQ(merge_window_geometry(std::nullopt, first), first);
}

TEST(WindowStateComponent, RestoresAndSavesOnlyTheWindowsItsFilterAdmits) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "window-state-component";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  auto context = test::test_context();
  const std::string path = (dir / context.shell_config.identifier / ".window-state.json").string();
  WindowStates saved;
  saved["main"] = WindowGeometry{.width = 1000, .height = 700, .x = 5, .y = 6};
  saved["window-1"] = WindowGeometry{.width = 400, .height = 300, .visible = false};
  saved["external-popup-main-1"] = WindowGeometry{.width = 10, .height = 10};
  ASSERT_TRUE(write_window_state_file(path, saved));

  auto backend = std::make_shared<testing::TestBackend>();
  Builder builder;
  builder.register_shell_plugin(make_window_state_component(
      [](std::string_view label) { return !label.starts_with("external-popup-"); }));
  auto app = builder.build(backend, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  for (const char* label : {"main", "window-1", "external-popup-main-1", "window-2"})
    ASSERT_TRUE(build_webview_window(*app, new_window_attributes(label, "about:blank")));

  struct Case {
    const char* label;
    bool restored;
    bool visible;
  };
  const Case cases[] = {{"main", true, true},
                        {"window-1", true, false},
                        {"external-popup-main-1", false, true},
                        {"window-2", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto record = backend->window_record(c.label);
    EXPECT_EQ(record->applied_geometry.has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ(*record->applied_geometry, saved[c.label]);
    }
    EXPECT_EQ(record->visible, c.visible);
  }

  const WindowGeometry moved{.width = 1200, .height = 800, .x = 50, .y = 60};
  backend->simulate_geometry_change("main", moved);
  backend->simulate_geometry_change("external-popup-main-1", moved);
  backend->simulate_geometry_change("window-2",
                                    WindowGeometry{.width = 640, .height = 480, .x = 1, .y = 1});
  app->request_exit(0);
  app->run({});

  auto written = read_window_state_file(path);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(written->at("main"), moved);
  EXPECT_EQ(written->at("window-2").width, 640);
  EXPECT_FALSE(written->at("window-1").visible);
  // The filter keeps pop-ups out: what was in the file for them stays as it was.
  EXPECT_EQ(written->at("external-popup-main-1"), saved["external-popup-main-1"]);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vandrel::shell
