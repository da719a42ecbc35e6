#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "shell/backend.h"

namespace vandrel::shell {

struct WindowCore;

// The saved state of every window, by label.
using WindowStates = std::map<std::string, WindowGeometry>;

// Where the window-state file of the application `identifier` lives: under $XDG_CONFIG_HOME
// when it is set to an absolute path, else under `home`/.config, `home` being the user's home
// folder as the one home lookup finds it (the diagnostics log's too). XDG_CONFIG_HOME is passed
// in (nullptr: unset).
Result<std::string> window_state_path(std::string_view identifier, std::string_view file_name,
                                      const char* xdg_config_home,
                                      const std::optional<std::filesystem::path>& home);

// The file's text: a JSON object keyed by label, each entry {width, height, x, y, maximized,
// visible, decorated, fullscreen}; x and y are left out where no position is known.
std::string write_window_states(const WindowStates& states);
// Entries that cannot be read are skipped, and so are sizes and positions that are no whole
// number of pixels an int holds; a text that is no JSON object is an error.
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

// A monitor's work area (the part of it that windows may use), in logical pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

// What of a saved state a window may take on screens with these work areas, the primary one
// first (none known: the state as it is): a window that would lie wholly outside every area comes
// back centred on the primary one; one whose title bar is not on a work area far enough for a
// user to take hold of it moves onto the area it shares most with, as little as it takes. Its
// size is held to the work area it lands on and to the window's minimum size (the minimum wins
// where the area is smaller still). The file may be stale (another monitor layout) or written by
// someone else.
WindowGeometry fit_window_geometry(const WindowGeometry& saved,
                                   const std::vector<ScreenArea>& areas, int min_width,
                                   int min_height);

// The window-state component's store: the states read at start-up, updated as windows change
// and written back shortly after a change and at exit. UI thread.
class WindowStateKeeper : public std::enable_shared_from_this<WindowStateKeeper> {
 public:
  WindowStateKeeper(std::shared_ptr<Backend> backend, std::string path,
                    std::function<bool(std::string_view)> filter, WindowStates saved);

  bool tracks(std::string_view label) const { return !filter_ || filter_(label); }
  std::optional<WindowGeometry> saved(const std::string& label) const;

  // A tracked window was built and is not shown yet: gives it its saved state and follows its
  // changes from now on, writing the file when it is destroyed. Returns whether to show it:
  // `visible`, as the program asked. A saved "visible": false is not applied, nor a saved
  // "decorated": false: a stale or hostile file must not leave the program without a window, or
  // a window without its title bar.
  bool window_built(WindowCore& window, bool visible);
  // Records the window's current state and schedules a write.
  void window_changed(WindowCore& window);
  // Writes what was recorded, the windows already closed included; failures are logged.
  void save_recorded();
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
