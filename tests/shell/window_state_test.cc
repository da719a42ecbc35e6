/*
 * Tests the saving and restoring of window geometry. The functions under test find the state
 * file's path from XDG_CONFIG_HOME or the home folder, read and write a JSON map of label to
 * geometry, skip entries that cannot be read, fit a saved geometry onto the known screen areas,
 * and keep the normal size while a window is maximized or full screen. The component tests build
 * an app whose windows are restored when created and saved on exit or on a user close, only where
 * the label filter admits them. Those tests point XDG_CONFIG_HOME at a temporary folder and unset
 * it before returning.
 */
#include "shell/window_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/components.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::HasSubstr;

// An absolute XDG_CONFIG_HOME is used as it is; a relative, empty or missing one falls back to
// home/.config. With neither folder known, or with an empty identifier, there is no path.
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
    // A null home in the table becomes an empty optional, which stands for no home folder known.
    std::optional<std::filesystem::path> home;
    if (c.home != nullptr) home = c.home;
    auto path = window_state_path(c.identifier, ".window-state.json", c.xdg, home);
    // An empty expected path marks a case that must give an error.
    if (*c.path == '\0') {
      EXPECT_FALSE(path.has_value());
    } else {
      // The error text is read only when the assertion fails, so an expected value is never
      // touched as an error.
      ASSERT_TRUE(path.has_value()) << path.error().text();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(WindowStateFile, RoundTripsThroughTheFileAndSkipsUnreadableEntries) {
  // Clearing the folder first means no file from an earlier run is found.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "window-state-round-trip";
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "app.id" / ".window-state.json").string();
  // A missing file reads as an empty map, not an error. The non-empty fallback makes an error fail
  // this comparison instead of passing.
  EXPECT_EQ(read_window_state_file(path).value_or(WindowStates{{"x", {}}}), WindowStates{});

  WindowStates states;
  // A negative y and mixed flags check that signs and every flag survive the round trip.
  states["main"] = WindowGeometry{.width = 1440,
                                  .height = 1000,
                                  .x = 20,
                                  .y = -30,
                                  .maximized = true,
                                  .visible = true,
                                  .decorated = false,
                                  .fullscreen = false};
  // Fields left out take their defaults, so this entry checks a window saved with no position.
  states["window-1"] =
      WindowGeometry{.width = 900, .height = 640, .visible = false, .fullscreen = true};
  ASSERT_TRUE(write_window_state_file(path, states).has_value());
  auto read = read_window_state_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, states);
  // Only the file itself is left: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app.id"), {}), 1);

  // Of these four entries only "ok" is kept: 10.0 is read as the integer 10, while a missing
  // height, a zero width and a non-object value each drop their entry without failing the whole
  // parse.
  auto parsed = parse_window_states(
      R"({"ok":{"width":10.0,"height":20},"no-height":{"width":10},"zero":{"width":0,"height":5},)"
      R"("not-an-object":3})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->at("ok"), (WindowGeometry{.width = 10, .height = 20}));
  // A top-level array and malformed JSON are errors, unlike bad entries inside a good object.
  EXPECT_FALSE(parse_window_states("[1,2]").has_value());
  EXPECT_FALSE(parse_window_states("{broken").has_value());
}

TEST(WindowStateFile, SkipsNumbersThatNoIntHolds) {
  struct Case {
    const char* name;
    const char* entry;
    std::optional<WindowGeometry> read;  // empty: the entry is skipped
  };
  const Case cases[] = {
      {"int limits", R"({"width":2147483647,"height":1,"x":-2147483648,"y":0})",
       WindowGeometry{.width = 2147483647, .height = 1, .x = -2147483648, .y = 0}},
      {"fractions are cut", R"({"width":900.9,"height":640.2,"x":-0.5,"y":3.99})",
       WindowGeometry{.width = 900, .height = 640, .x = 0, .y = 3}},
      {"width past int", R"({"width":3e9,"height":100})", std::nullopt},
      {"height far past int", R"({"width":100,"height":1e300})", std::nullopt},
      {"huge unsigned width", R"({"width":18446744073709551615,"height":100})", std::nullopt},
      {"x past int: no position", R"({"width":100,"height":100,"x":1e300,"y":5})",
       WindowGeometry{.width = 100, .height = 100}},
      {"y below int: no position", R"({"width":100,"height":100,"x":5,"y":-3e9})",
       WindowGeometry{.width = 100, .height = 100}},
      {"negative width", R"({"width":-5,"height":100})", std::nullopt},
      {"width as text", R"({"width":"1200","height":100})", std::nullopt},
      {"flags of the wrong type fall back",
       R"({"width":10,"height":10,"visible":"false","maximized":1,"decorated":null})",
       WindowGeometry{.width = 10, .height = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each entry is wrapped as the value of "main" in an otherwise valid document.
    auto parsed = parse_window_states(std::string(R"({"main":)") + c.entry + "}");
    // The document as a whole always parses; only the entry itself can be skipped.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    if (c.read) {
      ASSERT_TRUE(parsed->contains("main"));
      EXPECT_EQ(parsed->at("main"), *c.read);
    } else {
      EXPECT_FALSE(parsed->contains("main"));
    }
  }
}

// With minimum 900x665, windows brought back are centred on the first area. For example, 1200x800
// lands at (1920-1200)/2 = 360 and 30+(1170-800)/2 = 215. A window that is still reachable is only
// pushed in: at 1919,1199 it moves to 1920-1200 = 720 and 1200-800 = 400. A window with too little
// of its title bar showing on the second monitor moves left to 3200-1000 = 2200. Sizes are capped
// to the area the window is on, so 1500x1100 becomes 1280x1024.
TEST(WindowStateFit, KeepsWhatFitsAndBringsBackWhatDoesNot) {
  // A primary monitor and a second one to its right, each with a panel taken from its area.
  const std::vector<ScreenArea> areas = {{0, 30, 1920, 1170}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowGeometry saved;
    WindowGeometry fitted;
  };
  const Case cases[] = {
      {"fits as it is",
       {.width = 1200, .height = 800, .x = 40, .y = 50},
       {.width = 1200, .height = 800, .x = 40, .y = 50}},
      {"partly off the primary",
       {.width = 1200, .height = 800, .x = -600, .y = 900},
       {.width = 1200, .height = 800, .x = -600, .y = 900}},
      {"on the second monitor",
       {.width = 1000, .height = 700, .x = 2000, .y = 100},
       {.width = 1000, .height = 700, .x = 2000, .y = 100}},
      {"too big for the second monitor",
       {.width = 1500, .height = 1100, .x = 2000, .y = 0},
       {.width = 1280, .height = 1024, .x = 2000, .y = 0}},
      {"far right",
       {.width = 1200, .height = 800, .x = 100000, .y = 100000},
       {.width = 1200, .height = 800, .x = 360, .y = 215}},
      {"far left and up",
       {.width = 1200, .height = 800, .x = -5000, .y = -5000},
       {.width = 1200, .height = 800, .x = 360, .y = 215}},
      {"just past the right edge",
       {.width = 1000, .height = 700, .x = 3200, .y = 0},
       {.width = 1000, .height = 700, .x = 460, .y = 265}},
      {"small, in the gap under the second monitor",
       {.width = 200, .height = 100, .x = 2500, .y = 1050},
       {.width = 900, .height = 665, .x = 510, .y = 282}},
      {"huge size, no position",
       {.width = 2147483647, .height = 100000},
       {.width = 1920, .height = 1170}},
      {"huge everything",
       {.width = 2147483647, .height = 2147483647, .x = 2147483647, .y = -2147483648},
       {.width = 1920, .height = 1170, .x = 0, .y = 30}},
      {"below the minimum",
       {.width = 10, .height = 10, .x = 100, .y = 100},
       {.width = 900, .height = 665, .x = 100, .y = 100}},
      // Windows with a few pixels on screen, or a title bar off it, come onto the area they share
      // most with, as little as it takes.
      {"one pixel at the primary's bottom right",
       {.width = 1200, .height = 800, .x = 1919, .y = 1199},
       {.width = 1200, .height = 800, .x = 720, .y = 400}},
      {"one pixel column at the left edge",
       {.width = 1200, .height = 800, .x = -1199, .y = 100},
       {.width = 1200, .height = 800, .x = 0, .y = 100}},
      {"the title bar above the top",
       {.width = 1200, .height = 960, .x = 300, .y = -780},
       {.width = 1200, .height = 960, .x = 300, .y = 30}},
      {"the title bar under the panel",
       {.width = 1200, .height = 800, .x = 300, .y = 10},
       {.width = 1200, .height = 800, .x = 300, .y = 30}},
      {"the title bar below the bottom",
       {.width = 1200, .height = 800, .x = 300, .y = 1190},
       {.width = 1200, .height = 800, .x = 300, .y = 400}},
      {"only a sliver of the title bar at the right",
       {.width = 1000, .height = 700, .x = 3150, .y = 100},
       {.width = 1000, .height = 700, .x = 2200, .y = 100}},
      {"enough of the title bar at the right",
       {.width = 1000, .height = 700, .x = 3090, .y = 100},
       {.width = 1000, .height = 700, .x = 3090, .y = 100}},
      // The title bar of a window at 0,0 sits under the primary's panel.
      {"flags are kept",
       {.width = 800,
        .height = 700,
        .x = 0,
        .y = 0,
        .maximized = true,
        .visible = false,
        .decorated = false,
        .fullscreen = true},
       {.width = 900,
        .height = 700,
        .x = 0,
        .y = 30,
        .maximized = true,
        .visible = false,
        .decorated = false,
        .fullscreen = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 900 and 665 are the minimum width and height; the 200x100 case grows to them and is centred
    // at 510 and 30+252 = 282, with the half pixel cut.
    EXPECT_EQ(fit_window_geometry(c.saved, areas, 900, 665), c.fitted);
  }
  // The minimum wins on a screen smaller than it; with no screen known nothing changes.
  EXPECT_EQ(fit_window_geometry({.width = 1440, .height = 985, .x = 5000, .y = 0},
                                {{0, 0, 800, 600}}, 900, 665),
            (WindowGeometry{.width = 900, .height = 665, .x = -50, .y = -32}));
  const WindowGeometry odd{.width = 100000, .height = 5, .x = 100000, .y = 100000};
  // An empty list of areas returns the saved geometry unchanged, however odd it is.
  EXPECT_EQ(fit_window_geometry(odd, {}, 900, 665), odd);
}

// While the new state is maximized or full screen, the earlier size and position are kept and only
// the flags come from the new state. With no earlier state, the new one is kept as it is, even
// when maximized.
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
  // The component finds its file from the environment, so the test points it at the temporary
  // folder; the 1 overwrites any value already set.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  auto context = test::test_context();
  // With an absolute XDG_CONFIG_HOME, this matches the path rule tested first.
  const std::string path = (dir / context.shell_config.identifier / ".window-state.json").string();
  WindowStates saved;
  saved["main"] = WindowGeometry{.width = 1000, .height = 700, .x = 5, .y = 6};
  saved["window-1"] = WindowGeometry{.width = 400, .height = 300, .visible = false};
  // This entry is kept out by the filter below, so the component must neither apply it nor
  // overwrite it.
  saved["external-popup-main-1"] = WindowGeometry{.width = 10, .height = 10};
  // The program makes no undecorated window: such a state comes from a hostile file.
  saved["window-2"] = WindowGeometry{.width = 640, .height = 480, .decorated = false};
  ASSERT_TRUE(write_window_state_file(path, saved));

  auto backend = std::make_shared<testing::TestBackend>();
  Builder builder;
  // The filter refuses any label that starts with "external-popup-"; all other windows are
  // tracked.
  builder.register_shell_plugin(make_window_state_component(
      [](std::string_view label) { return !label.starts_with("external-popup-"); }));
  auto app = builder.build(backend, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // The windows are built after the app exists, so the component sees each creation and restores
  // it then.
  for (const char* label : {"main", "window-1", "external-popup-main-1", "window-2"})
    ASSERT_TRUE(build_webview_window(*app, new_window_attributes(label, "about:blank")));

  struct Case {
    const char* label;
    bool restored;
    bool visible;
  };
  // A window saved as hidden is shown all the same, and one saved without decorations gets
  // them: the program asked for both.
  const Case cases[] = {{"main", true, true},
                        {"window-1", true, true},
                        {"external-popup-main-1", false, true},
                        {"window-2", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto record = backend->window_record(c.label);
    // The test backend records a geometry only when the component applied one, so an empty record
    // means the window was not restored.
    EXPECT_EQ(record->applied_geometry.has_value(), c.restored);
    if (c.restored) {
      WindowGeometry expected = saved[c.label];
      expected.decorated = true;
      EXPECT_EQ(*record->applied_geometry, expected);
    }
    EXPECT_EQ(record->visible, c.visible);
  }

  const WindowGeometry moved{.width = 1200, .height = 800, .x = 50, .y = 60};
  // The change to the pop-up must be ignored by the filter, while the change to "main" must reach
  // the saved file.
  backend->simulate_geometry_change("main", moved);
  backend->simulate_geometry_change("external-popup-main-1", moved);
  backend->simulate_geometry_change("window-2",
                                    WindowGeometry{.width = 640, .height = 480, .x = 1, .y = 1});
  // Asking to exit before running lets run return at once, and the exit is what triggers the save
  // being checked.
  app->request_exit(0);
  app->run({});

  auto written = read_window_state_file(path);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(written->at("main"), moved);
  EXPECT_EQ(written->at("window-2").width, 640);
  // "window-1" was saved hidden but was shown when built, so its new entry is visible.
  EXPECT_TRUE(written->at("window-1").visible);
  // The filter keeps pop-ups out: what was in the file for them stays as it was.
  EXPECT_EQ(written->at("external-popup-main-1"), saved["external-popup-main-1"]);
  // The variable is unset so later tests do not inherit the temporary folder.
  unsetenv("XDG_CONFIG_HOME");
}

TEST(WindowStateComponent, WritesTheFileWhenATrackedWindowIsClosed) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "window-state-closed";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  auto context = test::test_context();
  const std::string path = (dir / context.shell_config.identifier / ".window-state.json").string();

  auto backend = std::make_shared<testing::TestBackend>();
  Builder builder;
  // The test relies on an empty filter tracking "window-1".
  builder.register_shell_plugin(make_window_state_component({}));
  auto app = builder.build(backend, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().text();
  for (const char* label : {"main", "window-1"})
    ASSERT_TRUE(build_webview_window(*app, new_window_attributes(label, "about:blank")));

  const WindowGeometry moved{.width = 1100, .height = 750, .x = 70, .y = 80};
  backend->simulate_geometry_change("window-1", moved);
  // The user close alone must write the file, carrying the moved geometry of the window being
  // closed.
  backend->simulate_user_close("window-1");
  // Written at once: no loop runs here to carry out a delayed save, nor an exit.
  auto written = read_window_state_file(path);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // The entry must exist before it is read, since at() on a missing label throws.
  ASSERT_TRUE(written->contains("window-1"));
  EXPECT_EQ(written->at("window-1"), moved);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vandrel::shell
