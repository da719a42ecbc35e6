#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "shell/backend.h"

namespace vandrel::shell {

struct WindowCore;

// The saved state of every window, by label.
using WindowStates = std::map<std::string, WindowGeometry>;

// Where the window-state file of the application `identifier` lives: under $XDG_CONFIG_HOME
// when it is set to an absolute path, else under $HOME/.config. The environment is passed in
// (nullptr: unset).
Result<std::string> window_state_path(std::string_view identifier, std::string_view file_name,
                                      const char* xdg_config_home, const char* home);

// The file's text: a JSON object keyed by label, each entry {width, height, x, y, maximized,
// visible, decorated, fullscreen}; x and y are left out where no position is known.
std::string write_window_states(const WindowStates& states);
// Entries that cannot be read are skipped; a text that is no JSON object is an error.
Result<WindowStates> parse_window_states(std::string_view text);

// A missing file holds no state.
Result<WindowStates> read_window_state_file(const std::string& path);
// Through a temporary file in the same folder and a rename, so that a crash leaves the old
// file or the new one; creates the folder.
Result<void> write_window_state_file(const std::string& path, const WindowStates& states);

// What to keep for a window that now measures `now`: while it is maximized or full screen, the
// size and position it had before (where known), so that it comes back to them later.
WindowGeometry merge_window_geometry(const std::optional<WindowGeometry>& before,
                                     const WindowGeometry& now);

// The window-state component's store: the states read at start-up, updated as windows change
// and written back shortly after a change and at exit. UI thread.
class WindowStateKeeper : public std::enable_shared_from_this<WindowStateKeeper> {
 public:
  WindowStateKeeper(std::shared_ptr<Backend> backend, std::string path,
                    std::function<bool(std::string_view)> filter, WindowStates saved);

  bool tracks(std::string_view label) const { return !filter_ || filter_(label); }
  std::optional<WindowGeometry> saved(const std::string& label) const;

  // A tracked window was built and is not shown yet: gives it its saved state and follows its
  // changes from now on. Returns whether to show it (`visible` and what was saved).
  bool window_built(WindowCore& window, bool visible);
  // Records the window's current state and schedules a write.
  void window_changed(WindowCore& window);
  // Records every tracked window that is still open, then writes the file.
  Result<void> save_now(const std::vector<std::shared_ptr<WindowCore>>& windows);

  const std::string& path() const { return path_; }

 private:
  void record(WindowCore& window);
  void schedule_save();

  const std::shared_ptr<Backend> backend_;
  const std::string path_;
  const std::function<bool(std::string_view)> filter_;
  WindowStates states_;
  bool save_scheduled_ = false;
};

}  // namespace vandrel::shell
