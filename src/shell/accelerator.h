#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace vandrel::shell {

// Modifier bits; the values are X11's (and so GDK's) masks.
enum AcceleratorModifier : uint32_t {
  kModifierShift = 1u << 0,
  kModifierControl = 1u << 2,
  kModifierAlt = 1u << 3,
  kModifierSuper = 1u << 26,
};

// A key combination: X11 keysyms (GDK keyvals), letters in lower case.
struct Accelerator {
  uint32_t keyval = 0;
  uint32_t modifiers = 0;
  // Further keys that trigger the same item with the same modifiers, not shown in the menu: the
  // plus key is pressed as "=" without Shift on most layouts, or on the keypad.
  std::vector<uint32_t> alternative_keyvals;

  bool operator==(const Accelerator&) const = default;
};

// Parses the menu's accelerator syntax: modifiers and one key joined by "+", such as
// "CmdOrCtrl+Shift+H", "CmdOrCtrl+Plus", "CmdOrCtrl+-" or "F11". CmdOrCtrl is Control here.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace vandrel::shell
