#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::desktop {

// Window labels: "main" for the first application window, "window-" and a number for each New
// Window, "external-popup-", the owner's label, "-" and a number for each pop-up.
struct AppWindowLabel {
  static constexpr std::string_view kMain = "main";
  static constexpr std::string_view kWindowPrefix = "window-";
  static constexpr std::string_view kPopupPrefix = "external-popup-";

  static std::string window(uint64_t number);
  // What every pop-up label of `owner` begins with; the final "-" keeps window-1's pop-ups
  // apart from window-10's.
  static std::string popup_prefix(std::string_view owner);
  static std::string popup(std::string_view owner, uint64_t number);
};

// Process-wide and never reused, also when a window fails to build. Any thread.
uint64_t next_window_number();
uint64_t next_popup_number();

}  // namespace vandrel::desktop
