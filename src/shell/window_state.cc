#include "shell/window_state.h"

#include <unistd.h>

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

std::optional<int> read_int(const json::Value& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number()) return std::nullopt;
  return static_cast<int>(found->get<double>());
}

bool read_bool(const json::Value& entry, const char* key, bool fallback) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

}  // namespace

Result<std::string> window_state_path(std::string_view identifier, std::string_view file_name,
                                      const char* xdg_config_home, const char* home) {
  if (identifier.empty()) return fail("window state: the application has no identifier");
  std::filesystem::path base;
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    base = xdg_config_home;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return fail("window state: no configuration folder (neither XDG_CONFIG_HOME nor HOME)");
  }
  return (base / identifier / file_name).string();
}

std::string write_window_states(const WindowStates& states) {
  json::Value all = json::Value::object();
  for (const auto& [label, state] : states) {
    json::Value entry{{"width", state.width},         {"height", state.height},
                      {"maximized", state.maximized}, {"visible", state.visible},
                      {"decorated", state.decorated}, {"fullscreen", state.fullscreen}};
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
    if (!entry.is_object()) continue;
    auto width = read_int(entry, "width");
    auto height = read_int(entry, "height");
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    WindowGeometry state;
    state.width = *width;
    state.height = *height;
    auto x = read_int(entry, "x");
    auto y = read_int(entry, "y");
    if (x && y) {
      state.x = x;
      state.y = y;
    }
    state.maximized = read_bool(entry, "maximized", false);
    state.visible = read_bool(entry, "visible", true);
    state.decorated = read_bool(entry, "decorated", true);
    state.fullscreen = read_bool(entry, "fullscreen", false);
    states[label] = state;
  }
  return states;
}

Result<WindowStates> read_window_state_file(const std::string& path) {
  std::error_code error;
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
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << write_window_states(states);
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return fail("window state: cannot write " + temporary);
    }
  }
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
  if ((now.maximized || now.fullscreen) && before) {
    kept.width = before->width;
    kept.height = before->height;
    kept.x = before->x;
    kept.y = before->y;
  }
  return kept;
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
  if (!tracks(window.label) || !window.native) return visible;
  if (auto state = saved(window.label)) {
    window.native->apply_geometry(*state);
    visible = visible && state->visible;
  }
  std::weak_ptr<WindowStateKeeper> weak = weak_from_this();
  window.geometry_listener = [weak](WindowCore& changed) {
    if (auto keeper = weak.lock()) keeper->window_changed(changed);
  };
  return visible;
}

void WindowStateKeeper::record(WindowCore& window) {
  if (window.destroyed || !window.native || !tracks(window.label)) return;
  const WindowGeometry now = window.native->geometry();
  if (now.width <= 0 || now.height <= 0) return;
  states_[window.label] = merge_window_geometry(saved(window.label), now);
}

void WindowStateKeeper::window_changed(WindowCore& window) {
  record(window);
  schedule_save();
}

void WindowStateKeeper::schedule_save() {
  if (save_scheduled_) return;
  std::weak_ptr<WindowStateKeeper> weak = weak_from_this();
  save_scheduled_ = backend_->post_delayed(
      [weak] {
        auto keeper = weak.lock();
        if (!keeper) return;
        keeper->save_scheduled_ = false;
        if (auto written = write_window_state_file(keeper->path_, keeper->states_); !written)
          log::warn(kRuntimeTarget, written.error().text());
      },
      kSaveDelay);
}

Result<void> WindowStateKeeper::save_now(const std::vector<std::shared_ptr<WindowCore>>& windows) {
  for (const auto& window : windows) record(*window);
  return write_window_state_file(path_, states_);
}

}  // namespace vandrel::shell
