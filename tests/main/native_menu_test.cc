#include "main/native_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "built_app.h"
#include "main/application_context.h"
#include "shell/testing/test_backend.h"
#include "updater/update_menu.h"

namespace vandrel::desktop {
namespace {

using shell::testing::TestBackend;
using ::testing::ElementsAreArray;

// One line per entry: "Title" for a submenu (with " [disabled]" when it is), then
// "  #id|text|accelerator" for a custom item, "  (kind)|text" for a predefined entry and
// "  (about)|text|name|version" for the about entry; "-" where a value is absent.
std::vector<std::string> describe(const shell::Menu& menu) {
  std::vector<std::string> lines;
  for (const shell::Submenu& submenu : menu.state()->submenus) {
    lines.push_back(submenu.state()->title + (submenu.state()->enabled ? "" : " [disabled]"));
    for (const shell::MenuEntry& entry : submenu.state()->entries) {
      if (const auto* item = std::get_if<shell::MenuItem>(&entry)) {
        lines.push_back("  #" + item->id() + "|" + item->text() + "|" +
                        item->accelerator().value_or("-") + (item->enabled() ? "" : " [disabled]"));
      } else if (const auto* predefined = std::get_if<shell::PredefinedItem>(&entry)) {
        std::string line = "  (" + std::string(shell::predefined_kind_name(predefined->kind)) +
                           ")|" + predefined->text.value_or("-");
        if (predefined->about)
          line += "|" + predefined->about->name + "|" + predefined->about->version;
        lines.push_back(line);
      } else {
        lines.push_back("  nested submenu");
      }
    }
  }
  return lines;
}

using NativeMenuTest = test::BuiltAppTest;

TEST_F(NativeMenuTest, BuildsTheSixSubmenusInOrder) {
  Result<shell::Menu> menu = build_native_menu(app_);
  ASSERT_TRUE(menu.has_value()) << menu.error().text();
  EXPECT_THAT(describe(*menu), ElementsAreArray({
                                   "File",
                                   "  #new|New Window|CmdOrCtrl+N",
                                   "  (close-window)|-",
                                   "  (quit)|Quit vandrel",
                                   "Edit",
                                   "  (undo)|-",
                                   "  (redo)|-",
                                   "  (separator)|-",
                                   "  (cut)|-",
                                   "  (copy)|-",
                                   "  (paste)|-",
                                   "  (select-all)|-",
                                   "  (separator)|-",
                                   "  #find|Find\u2026|CmdOrCtrl+F",
                                   "View",
                                   "  #reload|Reload|CmdOrCtrl+R",
                                   "  (separator)|-",
                                   "  #zoom-in|Zoom In|CmdOrCtrl+Plus",
                                   "  #zoom-out|Zoom Out|CmdOrCtrl+-",
                                   "  #zoom-reset|Actual Size|CmdOrCtrl+0",
                                   "  (separator)|-",
                                   "  (fullscreen)|-",
                                   "  (separator)|-",
                                   "  #devtools|Developer Tools|-",
                                   "Navigation",
                                   "  #back|Back|CmdOrCtrl+[",
                                   "  #forward|Forward|CmdOrCtrl+]",
                                   "  #home|Home|CmdOrCtrl+Shift+H",
                                   "Window",
                                   "  (minimize)|-",
                                   "  (maximize)|-",
                                   "  (close-window)|-",
                                   "Help",
                                   "  #check-updates|Check for Updates\u2026|-",
                                   "  (about)|About vandrel|vandrel|0.1.4",
                               }));
}

TEST_F(NativeMenuTest, EllipsesAreOneCharacter) {
  struct Case {
    std::string id;
    size_t bytes;
  };
  const Case cases[] = {{"find", 7}, {"check-updates", 20}};
  Result<shell::Menu> menu = build_native_menu(app_);
  ASSERT_TRUE(menu.has_value()) << menu.error().text();
  std::vector<shell::MenuItem> items;
  for (const shell::Submenu& submenu : menu->state()->submenus) {
    for (const shell::MenuEntry& entry : submenu.state()->entries) {
      if (const auto* item = std::get_if<shell::MenuItem>(&entry)) items.push_back(*item);
    }
  }
  ASSERT_EQ(items.size(), 11u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const shell::MenuItem& each) { return each.id() == c.id; });
    ASSERT_NE(item, items.end());
    EXPECT_EQ(item->text().size(), c.bytes);
    EXPECT_TRUE(item->text().ends_with("\xe2\x80\xa6"));
  }
  for (const shell::MenuItem& item : items) {
    if (item.id() == "find" || item.id() == "check-updates") continue;
    EXPECT_EQ(item.text().find("..."), std::string::npos) << item.id();
    EXPECT_EQ(item.text().find("\xe2\x80\xa6"), std::string::npos) << item.id();
  }
}

TEST_F(NativeMenuTest, UpdateMenuHoldsTheItemThatHelpShows) {
  Result<shell::Menu> menu = build_native_menu(app_);
  ASSERT_TRUE(menu.has_value()) << menu.error().text();
  auto* update_menu = app_.try_state<updater::UpdateMenu>();
  ASSERT_NE(update_menu, nullptr);
  const shell::SubmenuState& help = *menu->state()->submenus.back().state();
  ASSERT_EQ(help.title, "Help");
  const auto* shown = std::get_if<shell::MenuItem>(&help.entries.front());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->state(), update_menu->item.state());

  update_menu->item.set_text_on_ui_thread("Downloading Update\u2026");
  update_menu->item.set_enabled_on_ui_thread(false);
  EXPECT_THAT(describe(*menu), ::testing::Contains("  #check-updates|Downloading Update\u2026|- "
                                                   "[disabled]"));
}

// An accelerator that the platform refuses makes that item's creation fail.
constexpr char kRefusedAccelerator[] = "NoSuchModifier+Q";

TEST_F(NativeMenuTest, FirstFailingOperationEndsTheBuild) {
  struct Case {
    std::string name;
    std::function<void(MenuLayout&)> break_layout;
    bool update_menu_registered;
  };
  const Case cases[] = {
      {"update item",
       [](MenuLayout& layout) { layout.update_item.accelerator = kRefusedAccelerator; }, false},
      {"first entry of File",
       [](MenuLayout& layout) {
         std::get<CustomItemLayout>(layout.submenus[0].entries[0]).accelerator =
             kRefusedAccelerator;
       },
       true},
      {"last entry of Navigation",
       [](MenuLayout& layout) {
         std::get<CustomItemLayout>(layout.submenus[3].entries[2]).accelerator =
             kRefusedAccelerator;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<TestBackend>();
    auto app = shell::Builder().build(backend, build_application_context({}, *backend));
    ASSERT_TRUE(app.has_value());
    MenuLayout layout = native_menu_layout();
    c.break_layout(layout);
    Result<shell::Menu> menu = build_menu(*app, layout);
    EXPECT_FALSE(menu.has_value());
    auto* update_menu = app->try_state<updater::UpdateMenu>();
    EXPECT_EQ(update_menu != nullptr, c.update_menu_registered);
    if (update_menu) {
      EXPECT_EQ(update_menu->item.id(), "check-updates");
    }
  }
}

}  // namespace
}  // namespace vandrel::desktop
