/*
 * Drives the GTK shell backend end to end, with real windows and, where a user is needed, an
 * external X automation command. Each test builds an App through a Builder whose setup callback
 * runs on the UI thread. That callback creates windows and menus, then starts a worker thread. The
 * worker reads and drives widgets only through dispatch_to_ui_thread and finally ends the loop,
 * either by activating Quit or by calling request_exit. build_menu makes one menu model that every
 * rendered bar shares. describe_bar and describe_item flatten a rendered bar into text lines,
 * which the tests compare with expected_bar. The worker threads are joined only after run returns,
 * because their last action is what lets run return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_sink.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/dialogs.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_menu.h"
#include "shell/menu.h"
#include "watchdog.h"

namespace vandrel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Deadline for every polling loop here: find_x_window and eventually_on_ui give up and report
// failure after 20 seconds.
constexpr auto kTimeout = std::chrono::seconds(20);

// Records a non-fatal failure with the error text when the backend cannot be made and returns null
// then, so each test must ASSERT on the result before using it.
std::shared_ptr<Backend> gtk_backend() {
  auto backend = gtk::create_gtk_backend();
  // The streamed error text is built only when the expectation fails, so error() is never read on
  // success.
  EXPECT_TRUE(backend.has_value()) << backend.error().text();
  return backend ? *backend : nullptr;
}

ApplicationContext empty_context() { return ApplicationContext{}; }

// Unwraps a Result, recording a non-fatal failure with its error text when it holds no value; the
// test carries on after such a failure.
template <class T>
T must(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return std::move(*result);
}

using test::Watchdog;

// The X window of the visible toplevel titled `title` once it is mapped; empty when none came
// before the deadline.
std::string find_x_window(const std::string& title) {
  // The ^ and $ anchors make only a window whose whole name equals `title` match, and `title` sits
  // unescaped inside single quotes, so it must hold no quote. Error output is discarded, so a
  // failed search simply yields no lines.
  const std::string command = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // Each pass reruns the search and reads its whole output through a pipe, then waits 50 ms before
  // the next.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string output;
    // When popen fails, output stays empty and the loop just tries again on the next pass.
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      pclose(pipe);
    }
    // Only the first listed window id is returned when several match; output without a newline
    // counts as nothing found yet.
    if (auto end = output.find('\n'); end != std::string::npos) return output.substr(0, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An empty id signals the timeout; press_keys turns it into a failure without running anything.
  return "";
}

// Gives the window the keyboard focus and types `keys` into it, as a user would.
bool press_keys(const std::string& window, const std::string& keys) {
  // The command focuses the window, waits until focus has really moved (--sync), then sends each
  // space-separated key name 50 ms apart; success means exit status 0.
  return !window.empty() &&
         std::system(
             ("xdotool windowfocus --sync " + window + " key --delay 50 " + keys).c_str()) == 0;
}

// Polls `condition` on the UI thread until it holds or the deadline passes. Worker threads only.
bool eventually_on_ui(const App& app, std::function<bool()> condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // `holds` is read right after the dispatch returns, so this relies on the dispatch having run
    // the callback by then; a failed dispatch ends the polling with false.
    bool holds = false;
    if (!app.dispatch_to_ui_thread([&] { holds = condition(); })) return false;
    if (holds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Copies a container's children and frees only the GList nodes; the widgets stay owned by the
// container.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> result;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* it = list; it != nullptr; it = it->next) result.push_back(GTK_WIDGET(it->data));
  g_list_free(list);
  return result;
}

// Renders one item as a line: "---" for a separator, otherwise its raw label (mnemonic underscores
// kept, as in "Print_Page"), then each visible accelerator, then " [disabled]" when insensitive.
// For example, the disabled Print item bound to Ctrl+P gives "Print_Page <Primary>p [disabled]".
std::string describe_item(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
  std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  // The accelerator that the item's label shows: the visible one bound to its activation.
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* it = closures; it != nullptr; it = it->next) {
    auto* closure = static_cast<GClosure*>(it->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    // The predicate matches by closure pointer, so the key found is the one bound to exactly this
    // item's closure.
    GtkAccelKey* key = gtk_accel_group_find(
        group, [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; },
        closure);
    // Only keys flagged visible are appended. Zoom In answers Ctrl+equal, Ctrl+plus and
    // Ctrl+KP_Add in the keyboard test, yet its line shows only "<Primary>plus".
    if (key != nullptr && (key->accel_flags & GTK_ACCEL_VISIBLE) != 0) {
      // GTK spells CmdOrCtrl+Shift+H as "<Primary><Shift>h"; the returned string is freed right
      // after copying.
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      line += std::string(" ") + name;
      g_free(name);
    }
  }
  g_list_free(closures);
  // Sensitivity is read per widget, so a disabled submenu's title is marked while its entries are
  // not, as "Debug [disabled]" above "  Inspect <Primary>i" shows.
  if (!gtk_widget_get_sensitive(item)) line += " [disabled]";
  return line;
}

// What the bar shows: submenu titles, and their entries indented, with accelerators.
std::vector<std::string> describe_bar(GtkWidget* bar) {
  std::vector<std::string> lines;
  for (GtkWidget* title : children(bar)) {
    lines.push_back(describe_item(title));
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(title));
    // A title without a submenu contributes only its own line.
    if (submenu == nullptr) continue;
    for (GtkWidget* item : children(submenu)) lines.push_back("  " + describe_item(item));
  }
  return lines;
}

// Searches submenu entries only, not titles, skipping separators, and returns the first whose
// label equals `label`. With no match, it records a non-fatal failure and returns null.
GtkWidget* find_item(GtkWidget* bar, const std::string& label) {
  for (GtkWidget* title : children(bar)) {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(title));
    if (submenu == nullptr) continue;
    for (GtkWidget* item : children(submenu)) {
      if (!GTK_IS_SEPARATOR_MENU_ITEM(item) &&
          label == gtk_menu_item_get_label(GTK_MENU_ITEM(item)))
        return item;
    }
  }
  ADD_FAILURE() << "no menu item " << label;
  return nullptr;
}

// Scans every toplevel and keeps the last one that is visible and titled exactly `title`; windows
// without a title or not visible are skipped, and null means none.
GtkWindow* find_toplevel(const std::string& title) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = list; it != nullptr; it = it->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(it->data));
    if (text != nullptr && title == text && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WINDOW(it->data);
  }
  g_list_free(list);
  return found;
}

// The bar plus a second handle to the update item, so a test can later change that one item
// through set_menu_item_text and set_menu_item_enabled.
struct BuiltMenu {
  Menu bar;
  MenuItem update_item;
};

// Builds the one model every bar renders: six submenus appended to the bar in order. Each call
// goes through must or an EXPECT, so a failing step marks the test while building goes on. The
// entries cover ids with and without accelerators, a disabled item, a disabled submenu, standard
// items with default and overridden text, a separator and an About item.
BuiltMenu build_menu(const App& app) {
  BuiltMenu built{
      must(create_menu_bar(app)),
      must(create_menu_item(app, "check-updates", "Check for Updates\u2026", true, std::nullopt))};
  auto append = [&](std::string title, bool enabled, std::vector<MenuEntry> entries) {
    auto submenu = must(create_submenu(app, std::move(title), enabled, std::move(entries)));
    EXPECT_TRUE(append_menu_entry(app, built.bar, submenu).has_value());
  };
  // With no text the kind keeps its default label and key, as "Close Window <Primary>w" in
  // expected_bar shows; Quit passes its own text.
  auto standard = [&](PredefinedKind kind, std::optional<std::string> text = std::nullopt) {
    return must(create_standard_menu_item(app, kind, std::move(text)));
  };
  // Enabled unless told otherwise; only the Print entry passes false.
  auto item = [&](std::string id, std::string text, std::optional<std::string> accelerator,
                  bool enabled = true) {
    return must(
        create_menu_item(app, std::move(id), std::move(text), enabled, std::move(accelerator)));
  };
  append("File", true,
         {item("new", "New Window", "CmdOrCtrl+N"), standard(PredefinedKind::kCloseWindow),
          standard(PredefinedKind::kQuit, "Quit vandrel")});
  append("Edit", true,
         {standard(PredefinedKind::kUndo), standard(PredefinedKind::kSeparator),
          standard(PredefinedKind::kSelectAll)});
  append("View", true,
         {item("reload", "Reload", "CmdOrCtrl+R"), item("zoom-in", "Zoom In", "CmdOrCtrl+Plus"),
          item("zoom-reset", "Actual Size", "CmdOrCtrl+0"),
          item("devtools", "Developer Tools", std::nullopt),
          item("print", "Print_Page", "CmdOrCtrl+P", false)});
  append("Navigation", true, {item("home", "Home", "CmdOrCtrl+Shift+H")});
  append("Debug", false, {item("inspect", "Inspect", "CmdOrCtrl+I")});
  // The About item's name and version are what the first test later reads back from the dialog it
  // opens.
  append("Help", true,
         {built.update_item,
          must(create_about_menu_item(app, "About vandrel", {"vandrel", "0.1.4"}))});
  return built;
}

// The lines describe_bar must give for build_menu's model. The update item's line is passed in
// because tests change that item; Developer Tools and About show no accelerator.
std::vector<std::string> expected_bar(const std::string& update_line) {
  return {"File",
          "  New Window <Primary>n",
          "  Close Window <Primary>w",
          "  Quit vandrel <Primary>q",
          "Edit",
          "  Undo <Primary>z",
          "  ---",
          "  Select All <Primary>a",
          "View",
          "  Reload <Primary>r",
          "  Zoom In <Primary>plus",
          "  Actual Size <Primary>0",
          "  Developer Tools",
          "  Print_Page <Primary>p [disabled]",
          "Navigation",
          "  Home <Primary><Shift>h",
          "Debug [disabled]",
          "  Inspect <Primary>i",
          "Help",
          "  " + update_line,
          "  About vandrel"};
}

// Menu event ids arrive on the UI thread and are read from worker threads, so every access goes
// through the mutex; snapshot returns a copy taken under the lock.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

// Renders the one model into two windows and checks several things. Changes made from a worker
// reach both bars. Only custom items reach the listener. About opens a dialog. Close Window closes
// only its own window. Quit ends the loop with Ready, ExitRequested and Exit.
TEST(GtkMenu, EveryWindowShowsTheOneModelAndFollowsItsChanges) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  Heard heard;
  BuiltMenu menu;
  GtkWidget* bars[2] = {nullptr, nullptr};
  GtkWidget* windows[2] = {nullptr, nullptr};
  std::thread worker;
  Builder builder;
  builder.on_menu_event([&](const App&, const MenuEvent& event) {
    std::lock_guard lock(heard.mutex);
    heard.ids.push_back(event.id);
  });
  builder.setup([&](App& app) -> Result<void> {
    menu = build_menu(app);
    for (int i = 0; i < 2; ++i) {
      windows[i] = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      // The weak pointer turns windows[i] into null when that window is destroyed; the test relies
      // on this to see Close Window take effect and to avoid destroying a window twice at the end.
      g_object_add_weak_pointer(G_OBJECT(windows[i]), reinterpret_cast<gpointer*>(&windows[i]));
      // Each window gets its own bar widget rendered from the same menu.bar model.
      bars[i] = gtk::render_menu_bar(app, menu.bar, GTK_WINDOW(windows[i]), nullptr, nullptr);
      gtk_container_add(GTK_CONTAINER(windows[i]), bars[i]);
      // Close Window asks only a window that is on screen.
      gtk_widget_show_all(windows[i]);
    }
    // App is captured by value and everything else by reference; all widget access from here goes
    // through dispatch_to_ui_thread.
    worker = std::thread([&, app] {
      EXPECT_TRUE(app.dispatch_to_ui_thread([&] {
                       for (GtkWidget* bar : bars)
                         EXPECT_THAT(describe_bar(bar),
                                     ElementsAreArray(expected_bar("Check for Updates\u2026")));
                     })
                      .has_value());

      // One item, changed through a second handle from this thread: both bars at once.
      const MenuItem handle = menu.update_item;
      // An ASSERT inside the worker lambda only leaves the lambda; the loop keeps running.
      ASSERT_TRUE(set_menu_item_text(app, handle, "Downloading Update\u2026 42%").has_value());
      ASSERT_TRUE(set_menu_item_enabled(app, handle, false).has_value());
      // Once both set calls have returned, both bars must already show the new text and the
      // disabled state together.
      EXPECT_TRUE(app.dispatch_to_ui_thread([&] {
                       for (GtkWidget* bar : bars)
                         EXPECT_EQ(describe_item(find_item(bar, "Downloading Update\u2026 42%")),
                                   "Downloading Update\u2026 42% [disabled]");
                     })
                      .has_value());

      // The four activations run in one UI-thread call, in this order, across both bars.
      EXPECT_TRUE(app.dispatch_to_ui_thread([&] {
                       gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bars[0], "Actual Size")));
                       gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bars[1], "Developer Tools")));
                       gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bars[0], "About vandrel")));
                       // The second window's own Close Window entry closes it, and only it.
                       gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bars[1], "Close Window")));
                     })
                      .has_value());
      // Only the two custom items produce menu events, in activation order; About and Close Window
      // produce none.
      EXPECT_THAT(heard.snapshot(), ElementsAre("zoom-reset", "devtools"));
      // Polled because the second window's destruction may come after the activation returns; the
      // weak pointer makes windows[1] null when it does.
      EXPECT_TRUE(eventually_on_ui(app, [&] { return windows[1] == nullptr; }));
      EXPECT_TRUE(app.dispatch_to_ui_thread([&] {
                       GtkWindow* about = find_toplevel("About vandrel");
                       ASSERT_NE(about, nullptr);
                       ASSERT_TRUE(GTK_IS_ABOUT_DIALOG(about));
                       EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)),
                                    "vandrel");
                       EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "0.1.4");
                       // The dialog is destroyed here so it cannot outlive the test; windows[0]
                       // still being set shows that Close Window closed only its own window.
                       gtk_widget_destroy(GTK_WIDGET(about));
                       EXPECT_NE(windows[0], nullptr);
                     })
                      .has_value());

      // The closed window's bar has let go of the item: changing it touches only the first.
      ASSERT_TRUE(set_menu_item_text(app, handle, "Check for Updates\u2026").has_value());
      ASSERT_TRUE(set_menu_item_enabled(app, handle, true).has_value());
      // After the item is restored, bars[0] must match expected_bar exactly, which also shows that
      // nothing else on the bar moved.
      EXPECT_TRUE(app.dispatch_to_ui_thread([&] {
                       EXPECT_THAT(describe_bar(bars[0]),
                                   ElementsAreArray(expected_bar("Check for Updates\u2026")));
                       gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bars[0], "Quit vandrel")));
                     })
                      .has_value());
    });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  Watchdog watchdog(*app, 60);
  std::vector<RunEventKind> kinds;
  // Menu events are filtered out, so `kinds` holds only the lifecycle sequence checked below.
  const int code = app->run([&](const App&, const RunEvent& event) {
    if (event.kind != RunEventKind::kMenuEvent) kinds.push_back(event.kind);
  });
  // Joined only after run returns, because the worker's last dispatch is what ends the loop.
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(kinds,
              ElementsAre(RunEventKind::kReady, RunEventKind::kExitRequested, RunEventKind::kExit));
  EXPECT_THAT(heard.snapshot(), ElementsAre("zoom-reset", "devtools"));
  // Destroys the first window only if the weak pointer shows it still exists.
  if (windows[0] != nullptr) gtk_widget_destroy(windows[0]);
}

// Types real key presses into a window and checks which menu ids they produce.
TEST(GtkMenu, AcceleratorsPressedOnTheKeyboardReachTheListener) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  constexpr char kTitle[] = "vandrel menu accelerators";
  // A disabled item and an item of a disabled submenu take no key: nothing comes of Ctrl+P and
  // Ctrl+I, which are pressed first.
  const std::vector<std::string> expected = {"reload", "zoom-in", "zoom-in", "zoom-in", "home"};
  Heard heard;
  GtkWidget* window = nullptr;
  std::thread presser;
  Builder builder;
  builder.on_menu_event([&](const App& app, const MenuEvent& event) {
    std::lock_guard lock(heard.mutex);
    heard.ids.push_back(event.id);
    if (heard.ids.size() == expected.size()) app.request_exit(0);
  });
  builder.setup([&](App& app) -> Result<void> {
    BuiltMenu menu = build_menu(app);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // find_x_window looks the window up by this title.
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    // The accelerator group is handed to render_menu_bar, which makes the typed keys reach menu
    // items.
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box),
                       gtk::render_menu_bar(app, menu.bar, GTK_WINDOW(window), nullptr, group),
                       FALSE, FALSE, 0);
    // Drops the test's own reference from gtk_accel_group_new once rendering is done with it.
    g_object_unref(group);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    // Waits until the window is mapped, then sends all seven key presses in one command.
    presser = std::thread([kTitle] {
      EXPECT_TRUE(press_keys(find_x_window(kTitle),
                             "ctrl+p ctrl+i ctrl+r ctrl+equal ctrl+plus ctrl+KP_Add ctrl+shift+h"));
    });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  Watchdog watchdog(*app, 60);
  EXPECT_EQ(app->run({}), 0);
  // Joined only after run returns; the listener, not the presser, ends the loop.
  presser.join();
  EXPECT_THAT(heard.snapshot(), ElementsAreArray(expected));
  if (window != nullptr) gtk_widget_destroy(window);
}

// Builds an OK/Cancel info dialog naming the given version. The title is also the key for
// find_x_window and find_toplevel, so each case needs a distinct title.
MessageDialog update_dialog(std::string title, std::string version = "0.2.0") {
  return MessageDialog{.title = std::move(title),
                       .text = "vandrel " + version +
                               " is available.\n\nSave any work before updating. The app will "
                               "download the update and restart.",
                       .kind = MessageDialogKind::kInfo,
                       .ok_cancel = true,
                       .ok_label = "Update and restart",
                       .cancel_label = "Later"};
}

// Yields an empty string when the dialog has no widget for that response.
std::string button_label(GtkDialog* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// Return, once meant for a page, used to accept the update: going ahead now takes a move to the
// OK button first.
TEST(GtkDialogs, AnswerTrueOnlyForADeliberateOkAndNothingWhenTheLoopEndsFirst) {
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  // The longest version a feed may offer, one word that cannot break between words.
  const std::string long_version = "0.2.0-" + std::string(250, 'a');
  struct Case {
    const char* title;
    const char* keys;  // empty: the loop ends while the dialog is open
    std::optional<bool> expected;
    std::string version = "0.2.0";
  };
  const Case cases[] = {
      {"Update vandrel - Return", "Return", false},
      {"Update vandrel - space", "space", false},
      {"Update vandrel - Escape", "Escape", false},
      {"Update vandrel - Tab Return", "Tab Return", true},
      {"Update vandrel - long version", "Tab space", true, long_version},
      {"Update vandrel - loop ends", "", std::nullopt},
  };
  // Filled by the worker thread and read only after it has been joined.
  std::vector<std::optional<bool>> answers;
  std::thread worker;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    // For each case, starts a user thread and then blocks in show_message_dialog_blocking until
    // that dialog is answered. The user thread is joined before the next case, so dialogs never
    // overlap.
    worker = std::thread([&, app] {
      for (const auto& c : cases) {
        // Captures the case by reference; this is valid because the thread is joined within the
        // same iteration.
        std::thread user([&] {
          const std::string window = find_x_window(c.title);
          ASSERT_FALSE(window.empty());
          // Its size is settled once it is mapped and drawn.
          EXPECT_TRUE(eventually_on_ui(app, [&] {
            GtkWindow* found = find_toplevel(c.title);
            return found != nullptr && gtk_widget_get_mapped(GTK_WIDGET(found));
          }));
          EXPECT_TRUE(
              app.dispatch_to_ui_thread([&] {
                   GtkWindow* found = find_toplevel(c.title);
                   // An ASSERT here leaves only the dispatched lambda, skipping the remaining
                   // checks for this dialog.
                   ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(found));
                   GtkMessageType type{};
                   g_object_get(found, "message-type", &type, nullptr);
                   EXPECT_EQ(type, GTK_MESSAGE_INFO);
                   // The dialog has no parent window.
                   EXPECT_EQ(gtk_window_get_transient_for(found), nullptr);
                   GtkDialog* dialog = GTK_DIALOG(found);
                   EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Update and restart");
                   EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Later");
                   EXPECT_EQ(gtk_window_get_focus(found),
                             gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL));
                   // Work area of the monitor that holds the dialog; the long-version case shows
                   // that a long word in the text cannot widen the dialog past it.
                   GdkRectangle screen{};
                   gdk_monitor_get_workarea(
                       gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                         gtk_widget_get_window(GTK_WIDGET(found))),
                       &screen);
                   int width = 0;
                   int height = 0;
                   gtk_window_get_size(found, &width, &height);
                   EXPECT_LE(width, screen.width);
                   EXPECT_LE(height, screen.height);
                 })
                  .has_value());
          // The empty-keys case is last, so ending the loop here also ends the run; the blocking
          // call returns nullopt.
          if (*c.keys == '\0') {
            app.request_exit(0);
          } else {
            EXPECT_TRUE(press_keys(window, c.keys));
          }
        });
        answers.push_back(show_message_dialog_blocking(app, update_dialog(c.title, c.version)));
        user.join();
      }
    });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // Dialogs need the app's dialog service.
  ASSERT_NE(get_dialog_service(*app), nullptr);
  Watchdog watchdog(*app, 90);
  EXPECT_EQ(app->run({}), 0);
  worker.join();
  // One answer per case, each compared under its title as the trace.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(answers[i], cases[i].expected);
  }
}

// A restart ends the loop as an exit does, and then the windows go, perhaps under an open menu.
TEST(GtkMenu, AnExitWithAMenuOpenClosesItBeforeTheWindowsGoWithoutCriticals) {
  // Recording starts before the backend exists, so every message from this test is caught.
  auto& sink = ::vandrel::test::RecordingSink::installed();
  auto backend = gtk_backend();
  ASSERT_TRUE(backend);
  constexpr char kTitle[] = "vandrel menu open at exit";
  GtkWidget* window = nullptr;
  GtkWidget* bar = nullptr;
  bool menu_was_open = false;
  std::thread user;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    BuiltMenu menu = build_menu(app);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    // Laid out as an application window: the bar in a box of the window.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bar = gtk::render_menu_bar(app, menu.bar, GTK_WINDOW(window), nullptr, nullptr);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    user = std::thread([&, app] {
      const std::string x_window = find_x_window(kTitle);
      ASSERT_FALSE(x_window.empty());
      // Position of the first submenu title, read on the UI thread before clicking.
      GtkAllocation first_title{};
      ASSERT_TRUE(app.dispatch_to_ui_thread(
                         [&] { gtk_widget_get_allocation(children(bar).front(), &first_title); })
                      .has_value());
      // Clicks 5 px in from the title's left edge at half its height; with x 0, y 0 and height 24,
      // that is the point (5, 12).
      const std::string click = "xdotool windowfocus --sync " + x_window + " mousemove --window " +
                                x_window + " " + std::to_string(first_title.x + 5) + " " +
                                std::to_string(first_title.y + first_title.height / 2) + " click 1";
      ASSERT_EQ(std::system(click.c_str()), 0);
      // The menu opens asynchronously; it counts as open once the current GTK grab belongs to a
      // menu.
      menu_was_open = eventually_on_ui(app, [] { return GTK_IS_MENU(gtk_grab_get_current()); });
      // Messages taken here are dropped, so the check at the end covers only what is logged from
      // the exit onward.
      sink.take();
      // The exit is requested while the menu is still open.
      app.request_exit(0);
    });
    return {};
  });
  auto app = builder.build(backend, empty_context());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  Watchdog watchdog(*app, 60);
  EXPECT_EQ(app->run({}), 0);
  user.join();
  EXPECT_TRUE(menu_was_open);
  // The window goes only after run has returned, while the menu may still be attached to it.
  if (window != nullptr) gtk_widget_destroy(window);
  std::vector<std::string> errors;
  // Any error-level message from the exit path fails the test; each is shown with its target.
  for (const auto& message : sink.take()) {
    if (message.level == log::Level::kError) errors.push_back(message.target + ": " + message.text);
  }
  EXPECT_THAT(errors, ElementsAre());
}

}  // namespace
}  // namespace vandrel::shell
