/*
 * Describes the menu bar as plain data and turns it into a platform menu. A MenuLayout lists
 * submenus whose entries are a variant of custom items, predefined entries and a slot for the
 * update item. build_menu creates the update item first and registers it as UpdateMenu. It then
 * visits every entry with EntryBuilder, creates each submenu from its finished entries and appends
 * it to the bar. The first failing shell call returns its error.
 */
#include "main/native_menu.h"

#include <utility>

#include "base/version/version.h"
#include "updater/update_menu.h"

namespace vandrel::desktop {
namespace {

using shell::PredefinedKind;

constexpr std::string_view kAboutName = "vandrel";

// No text, so the platform's default label for the kind is used.
PredefinedLayout predefined(PredefinedKind kind) { return PredefinedLayout{kind, std::nullopt}; }
PredefinedLayout separator() { return predefined(PredefinedKind::kSeparator); }

// A std::visit visitor with one overload per EntryLayout alternative; it holds references to
// locals of build_menu, so it lives only for one build.
struct EntryBuilder {
  const shell::App& app;
  const shell::AboutMetadata& about;
  const shell::MenuItem& update_item;

  Result<shell::MenuEntry> operator()(const CustomItemLayout& item) const {
    // Custom items are always created enabled, which is what the true argument does.
    auto created = shell::create_menu_item(app, item.id, item.text, true, item.accelerator);
    if (!created) return std::unexpected(created.error());
    return *std::move(created);
  }
  Result<shell::MenuEntry> operator()(const PredefinedLayout& entry) const {
    // Only kAbout carries the about record with name and version; every other kind goes to the
    // standard item maker with its optional text.
    auto created = entry.kind == PredefinedKind::kAbout
                       ? shell::create_about_menu_item(app, entry.text, about)
                       : shell::create_standard_menu_item(app, entry.kind, entry.text);
    if (!created) return std::unexpected(created.error());
    return *std::move(created);
  }
  // No new item is made: the slot yields the item already created and registered in UpdateMenu, so
  // the Help entry and the update flow share it.
  Result<shell::MenuEntry> operator()(UpdateItemSlot) const { return update_item; }
};

}  // namespace

// Close Window appears in both File and Window, and each appearance becomes its own entry; the
// Quit and About entries replace the platform's text.
MenuLayout native_menu_layout() {
  return MenuLayout{
      .update_item = {"check-updates", "Check for Updates\u2026", std::nullopt},
      .submenus = {
          {"File",
           {CustomItemLayout{"new", "New Window", "CmdOrCtrl+N"},
            predefined(PredefinedKind::kCloseWindow),
            PredefinedLayout{PredefinedKind::kQuit, "Quit vandrel"}}},
          {"Edit",
           {predefined(PredefinedKind::kUndo), predefined(PredefinedKind::kRedo), separator(),
            predefined(PredefinedKind::kCut), predefined(PredefinedKind::kCopy),
            predefined(PredefinedKind::kPaste), predefined(PredefinedKind::kSelectAll), separator(),
            CustomItemLayout{"find", "Find\u2026", "CmdOrCtrl+F"}}},
          {"View",
           {CustomItemLayout{"reload", "Reload", "CmdOrCtrl+R"}, separator(),
            CustomItemLayout{"zoom-in", "Zoom In", "CmdOrCtrl+Plus"},
            CustomItemLayout{"zoom-out", "Zoom Out", "CmdOrCtrl+-"},
            CustomItemLayout{"zoom-reset", "Actual Size", "CmdOrCtrl+0"}, separator(),
            predefined(PredefinedKind::kFullscreen), separator(),
            CustomItemLayout{"devtools", "Developer Tools", std::nullopt}}},
          {"Navigation",
           {CustomItemLayout{"back", "Back", "CmdOrCtrl+["},
            CustomItemLayout{"forward", "Forward", "CmdOrCtrl+]"},
            CustomItemLayout{"home", "Home", "CmdOrCtrl+Shift+H"}}},
          {"Window",
           {predefined(PredefinedKind::kMinimize), predefined(PredefinedKind::kMaximize),
            predefined(PredefinedKind::kCloseWindow)}},
          {"Help", {UpdateItemSlot{}, PredefinedLayout{PredefinedKind::kAbout, "About vandrel"}}},
      }};
}

Result<shell::Menu> build_menu(const shell::App& app, const MenuLayout& layout) {
  const shell::AboutMetadata about{.name = std::string(kAboutName),
                                   .version = version::version_to_text(app.package_info().version)};

  Result<shell::Menu> bar = shell::create_menu_bar(app);
  // On failure the bar's own result goes back unchanged, carrying its error.
  if (!bar) return bar;

  const CustomItemLayout& item = layout.update_item;
  Result<shell::MenuItem> update_item =
      shell::create_menu_item(app, item.id, item.text, true, item.accelerator);
  if (!update_item) return std::unexpected(update_item.error());
  // Before any other entry exists, so that the update flow finds its item whatever fails later.
  app.manage(updater::UpdateMenu{.item = *update_item});

  const EntryBuilder make_entry{app, about, *update_item};
  for (const SubmenuLayout& submenu_layout : layout.submenus) {
    std::vector<shell::MenuEntry> entries;
    for (const EntryLayout& entry_layout : submenu_layout.entries) {
      // The entry's variant alternative decides which EntryBuilder overload runs.
      Result<shell::MenuEntry> entry = std::visit(make_entry, entry_layout);
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(*std::move(entry));
    }
    Result<shell::Submenu> submenu =
        shell::create_submenu(app, submenu_layout.title, true, std::move(entries));
    if (!submenu) return std::unexpected(submenu.error());
    // Submenus reach the bar in layout order, each one only after all its entries were made.
    if (auto appended = shell::append_menu_entry(app, *bar, *submenu); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return bar;
}

Result<shell::Menu> build_native_menu(const shell::App& app) {
  return build_menu(app, native_menu_layout());
}

}  // namespace vandrel::desktop
