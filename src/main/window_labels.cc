/*
 * Builds window and pop-up labels and hands out numbers from two independent atomic counters.
 */
#include "main/window_labels.h"

#include <atomic>

namespace vandrel::desktop {
namespace {

std::atomic<uint64_t> window_numbers{1};
std::atomic<uint64_t> popup_numbers{1};

}  // namespace

// fetch_add returns the value before adding, so the first call yields 1, then 2.
uint64_t next_window_number() { return window_numbers.fetch_add(1); }
uint64_t next_popup_number() { return popup_numbers.fetch_add(1); }

std::string AppWindowLabel::window(uint64_t number) {
  return std::string(kWindowPrefix) + std::to_string(number);
}

std::string AppWindowLabel::popup_prefix(std::string_view owner) {
  // popup_prefix("window-1") is "external-popup-window-1-".
  return std::string(kPopupPrefix) + std::string(owner) + "-";
}

std::string AppWindowLabel::popup(std::string_view owner, uint64_t number) {
  return popup_prefix(owner) + std::to_string(number);
}

}  // namespace vandrel::desktop
