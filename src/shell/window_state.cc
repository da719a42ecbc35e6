/*
 * Keeps each window's size, position and state across runs: it finds the file's path, turns the
 * states to and from a JSON object, writes the file by a rename, and fits a saved state to the
 * current screens. WindowStateKeeper applies a window's saved state once the window is built and
 * installs a geometry listener that records every change. It then writes the file once per
 * kSaveDelay after a burst of changes, again when a tracked window is destroyed, and on save_now.
 * All of its state lives in states_; record must run before a write for the write to see a change.
 */
#include "shell/window_state.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"
#include "shell/log_targets.h"
#include "shell/window_core.h"

namespace vandrel::shell {
namespace {

// Long enough to take a whole drag or resize as one change.
constexpr std::chrono::milliseconds kSaveDelay{500};
// The strip at a window's top that its title bar takes, and how much of it a user needs on
// screen to take hold of it.
constexpr int kTitleBarHeight = 32;
// A window narrower than the grip needs only its own width on screen: one 60 wide needs all 60.
constexpr int kTitleBarGrip = 100;

// A missing or non-numeric key gives nothing; a fractional value is cut toward zero, so 12.9 reads
// as 12.
std::optional<int> read_int(const json::Value& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  // Converting a double outside int's range is undefined; NaN fails both tests.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::nullopt;
  return static_cast<int>(value);
}

// The area of the intersection of a window's rectangle with a work area, in 64 bits: the
// saved numbers may be as large as an int holds.
int64_t overlap(const WindowGeometry& window, const ScreenArea& area) {
  // Both window.x and window.y are dereferenced; the only caller checks that both are set first.
  // Example: window at -100,0 sized 400x300 on area 0,0,1920,1080 gives left 0, right 300, top 0,
  // bottom 300, so 90000.
  const int64_t left = std::max<int64_t>(*window.x, area.x);
  const int64_t top = std::max<int64_t>(*window.y, area.y);
  const int64_t right =
      std::min<int64_t>(int64_t{*window.x} + window.width, int64_t{area.x} + area.width);
  const int64_t bottom =
      std::min<int64_t>(int64_t{*window.y} + window.height, int64_t{area.y} + area.height);
  // Rectangles that only touch at an edge share nothing.
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

// Whether the title bar of a window at `x`, `y`, `width` wide, lies on a work area far enough
// to be taken hold of.
bool title_bar_on_screen(int64_t x, int64_t y, int width, const std::vector<ScreenArea>& areas) {
  for (const ScreenArea& area : areas) {
    // The whole 32-pixel strip must lie vertically inside the area; a part inside is not enough.
    if (y < area.y || y + kTitleBarHeight > int64_t{area.y} + area.height) continue;
    const int64_t across =
        std::min<int64_t>(x + width, int64_t{area.x} + area.width) - std::max<int64_t>(x, area.x);
    // across is negative when the spans miss each other, so that area fails this test.
    if (across >= std::min(kTitleBarGrip, width)) return true;
  }
  return false;
}

// `value` moved into [low, high] as little as it takes; `low` wins when the range is empty.
int clamp_to(int64_t value, int64_t low, int64_t high) {
  // clamp_to(5000, 0, 1200) gives 1200; with low 0 and high -200 it gives 0.
  return static_cast<int>(std::max(low, std::min(value, high)));
}

bool read_bool(const json::Value& entry, const char* key, bool fallback) {
  auto found = entry.find(key);
  // A value of the wrong type counts as absent.
  return found != entry.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

}  // namespace

Result<std::string> window_state_path(std::string_view identifier, std::string_view file_name,
                                      const char* xdg_config_home,
                                      const std::optional<std::filesystem::path>& home) {
  if (identifier.empty()) return fail("window state: the application has no identifier");
  std::filesystem::path base;
  // A relative or empty XDG_CONFIG_HOME is ignored and the home folder is used.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    base = xdg_config_home;
  } else if (home) {
    base = *home / ".config";
  } else {
    return fail("window state: no configuration folder (neither XDG_CONFIG_HOME nor a home)");
  }
  // Example: base /cfg, identifier app, file s.json gives /cfg/app/s.json.
  return (base / identifier / file_name).string();
}

std::string write_window_states(const WindowStates& states) {
  json::Value all = json::Value::object();
  for (const auto& [label, state] : states) {
    json::Value entry{{"width", state.width},         {"height", state.height},
                      {"maximized", state.maximized}, {"visible", state.visible},
                      {"decorated", state.decorated}, {"fullscreen", state.fullscreen}};
    // A position with only one coordinate known is not written at all.
    if (state.x && state.y) {
      entry["x"] = *state.x;
      entry["y"] = *state.y;
    }
    all[label] = std::move(entry);
  }
  return json::write_json_compact(all);
}

Result<WindowStates> parse_window_states(std::string_view text) {
  json::Value all = json::Value::parse(text, nullptr, false);
  if (!all.is_object()) return fail("window state: the file holds no JSON object");
  WindowStates states;
  for (const auto& [label, entry] : all.items()) {
    // Bad entries are skipped one by one, so one broken window does not lose the others.
    if (!entry.is_object()) continue;
    auto width = read_int(entry, "width");
    auto height = read_int(entry, "height");
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    WindowGeometry state;
    state.width = *width;
    state.height = *height;
    auto x = read_int(entry, "x");
    auto y = read_int(entry, "y");
    // A position is taken only when both coordinates read; otherwise the window keeps no position.
    if (x && y) {
      state.x = x;
      state.y = y;
    }
    state.maximized = read_bool(entry, "maximized", false);
    // Missing flags fall back to a normal shown, decorated, unmaximized window.
    state.visible = read_bool(entry, "visible", true);
    state.decorated = read_bool(entry, "decorated", true);
    state.fullscreen = read_bool(entry, "fullscreen", false);
    states[label] = state;
  }
  return states;
}

Result<WindowStates> read_window_state_file(const std::string& path) {
  std::error_code error;
  // Only a clear "does not exist" means no state; an error from the check falls through to
  // opening, which then reports it.
  if (!std::filesystem::exists(path, error) && !error) return WindowStates{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("window state: cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse_window_states(text.str());
}

Result<void> write_window_state_file(const std::string& path, const WindowStates& states) {
  const std::filesystem::path target(path);
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return fail("window state: cannot create " + target.parent_path().string());
  // The process id keeps two processes from sharing one temporary file; the temporary file sits in
  // the target's folder, so the rename stays on one filesystem.
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << write_window_states(states);
    // Flushing before the state check catches a failed write before the rename can put a truncated
    // file in place.
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return fail("window state: cannot write " + temporary);
    }
  }
  // The stream was closed at the end of the block above, so the whole text is on disk when the
  // rename replaces the target.
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return fail("window state: cannot replace " + path);
  }
  return {};
}

WindowGeometry merge_window_geometry(const std::optional<WindowGeometry>& before,
                                     const WindowGeometry& now) {
  WindowGeometry kept = now;
  // Example: before 800x600 at 100,100, now maximized 1920x1080 at 0,0 keeps 800x600 at 100,100
  // with maximized true. Without a before entry, the maximized size itself is kept.
  if ((now.maximized || now.fullscreen) && before) {
    kept.width = before->width;
    kept.height = before->height;
    kept.x = before->x;
    kept.y = before->y;
  }
  return kept;
}

WindowGeometry fit_window_geometry(const WindowGeometry& saved,
                                   const std::vector<ScreenArea>& areas, int min_width,
                                   int min_height) {
  // With no work areas known there is nothing to fit to.
  if (areas.empty()) return saved;
  WindowGeometry fitted = saved;
  // The primary area is home unless an area overlaps strictly more; on ties the earlier area
  // stays.
  const ScreenArea* home = &areas.front();
  bool on_screen = false;
  if (saved.x && saved.y) {
    int64_t best = 0;
    for (const ScreenArea& area : areas) {
      if (int64_t shared = overlap(saved, area); shared > best) {
        best = shared;
        home = &area;
      }
    }
    // A window with no saved position counts as off screen, yet neither move below applies to it.
    on_screen = best > 0;
  }
  // Example: saved width 3000 on a 1920-wide area with minimum 400 gives 1920; on an area 300 wide
  // it gives 400.
  fitted.width = std::max(std::min(saved.width, home->width), min_width);
  fitted.height = std::max(std::min(saved.height, home->height), min_height);
  if (saved.x && saved.y && !on_screen) {
    // Example: area 0,0,1920,1080 with fitted 1920x800 gives x 0, y 140.
    fitted.x = home->x + (home->width - fitted.width) / 2;
    fitted.y = home->y + (home->height - fitted.height) / 2;
  } else if (saved.x && saved.y && !title_bar_on_screen(*saved.x, *saved.y, fitted.width, areas)) {
    // Onto the area it shares most with, as little as it takes.
    fitted.x = clamp_to(*saved.x, home->x, int64_t{home->x} + home->width - fitted.width);
    // Example: saved y -50 on an area starting at y 0 becomes 0, which brings the title bar back
    // inside.
    fitted.y = clamp_to(*saved.y, home->y, int64_t{home->y} + home->height - fitted.height);
  }
  return fitted;
}

WindowStateKeeper::WindowStateKeeper(std::shared_ptr<Backend> backend, std::string path,
                                     std::function<bool(std::string_view)> filter,
                                     WindowStates saved)
    : backend_(std::move(backend)),
      path_(std::move(path)),
      filter_(std::move(filter)),
      states_(std::move(saved)) {}

std::optional<WindowGeometry> WindowStateKeeper::saved(const std::string& label) const {
  auto found = states_.find(label);
  if (found == states_.end()) return std::nullopt;
  return found->second;
}

bool WindowStateKeeper::window_built(WindowCore& window, bool visible) {
  // An untracked window, or one without a native window, is left as built.
  if (!tracks(window.label) || !window.native) return visible;
  if (auto state = saved(window.label)) {
    // The program makes no window without decorations: a saved "decorated": false comes from a
    // corrupt or hostile file, and would leave the window without its title bar and buttons.
    state->decorated = true;
    // Applied to a copy, so the decorated override never reaches states_.
    window.native->apply_geometry(*state);
  }
  // Weak pointers let the listener and the delayed save do nothing once the keeper is gone, rather
  // than keep it alive.
  std::weak_ptr<WindowStateKeeper> weak = weak_from_this();
  window.geometry_listener = [weak](WindowCore& changed) {
    if (auto keeper = weak.lock()) keeper->window_changed(changed);
  };
  // Its native window is gone by then: what it last reported is what is written, whichever way
  // the program ends afterwards.
  window.listeners.push_back([weak](const WindowEvent& event) {
    if (event.kind != WindowEventKind::kDestroyed) return;
    if (auto keeper = weak.lock()) keeper->save_recorded();
  });
  return visible;
}

void WindowStateKeeper::record(WindowCore& window) {
  // A destroyed window is not recorded, so its last reported state stays in states_.
  if (window.destroyed || !window.native || !tracks(window.label)) return;
  const WindowGeometry now = window.native->geometry();
  // A zero or negative size is not recorded; the previous entry stays.
  if (now.width <= 0 || now.height <= 0) return;
  states_[window.label] = merge_window_geometry(saved(window.label), now);
}

void WindowStateKeeper::window_changed(WindowCore& window) {
  record(window);
  schedule_save();
}

void WindowStateKeeper::schedule_save() {
  // Only one save is pending at a time; changes before it runs are recorded and go into that one
  // write.
  if (save_scheduled_) return;
  std::weak_ptr<WindowStateKeeper> weak = weak_from_this();
  // When post_delayed returns false the flag stays clear, and the next change posts again.
  save_scheduled_ = backend_->post_delayed(
      [weak] {
        auto keeper = weak.lock();
        if (!keeper) return;
        // Cleared before writing, so that the next change schedules a fresh save.
        keeper->save_scheduled_ = false;
        keeper->save_recorded();
      },
      kSaveDelay);
}

void WindowStateKeeper::save_recorded() {
  if (auto written = write_window_state_file(path_, states_); !written)
    log::warn(kRuntimeTarget, written.error().text());
}

Result<void> WindowStateKeeper::save_now(const std::vector<std::shared_ptr<WindowCore>>& windows) {
  // record skips destroyed and untracked windows; the file is written even when none is recorded.
  for (const auto& window : windows) record(*window);
  return write_window_state_file(path_, states_);
}

}  // namespace vandrel::shell
