#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "shell/app.h"
#include "shell/menu.h"

namespace vandrel::desktop {

// A custom item: its activations reach the menu-event listener by id; created enabled.
struct CustomItemLayout {
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
};

// A predefined entry; the about entry (kAbout) gets the about-box record.
struct PredefinedLayout {
  shell::PredefinedKind kind = shell::PredefinedKind::kSeparator;
  std::optional<std::string> text;  // replaces the platform's default text
};

// Where the update item, created before everything else, goes.
struct UpdateItemSlot {};

using EntryLayout = std::variant<CustomItemLayout, PredefinedLayout, UpdateItemSlot>;

struct SubmenuLayout {
  std::string title;
  std::vector<EntryLayout> entries;
};

struct MenuLayout {
  CustomItemLayout update_item;  // held by UpdateMenu
  std::vector<SubmenuLayout> submenus;
};

// File, Edit, View, Navigation, Window and Help with the ids the menu actions know.
MenuLayout native_menu_layout();

// Builds `layout`: the bar, the update item, UpdateMenu with it, then each submenu after its
// entries. The first failing menu operation ends the build with its error; a registered
// UpdateMenu stays. Main thread.
Result<shell::Menu> build_menu(const shell::App& app, const MenuLayout& layout);

// build_menu of native_menu_layout(). Main thread, once, during setup.
Result<shell::Menu> build_native_menu(const shell::App& app);

}  // namespace vandrel::desktop
