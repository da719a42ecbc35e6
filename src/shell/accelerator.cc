/*
 * Parses accelerator text such as "CmdOrCtrl+Shift+H" into a modifier bit set and a key value. The
 * text is split into a modifier list and a final key. Each modifier name is looked up
 * case-insensitively and OR-ed in. The key becomes a keysym from a single printable character, a
 * named key or F1 to F24, and plus and minus also get alternative key values. Every failure names
 * the text and the reason.
 */
#include "shell/accelerator.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

namespace vandrel::shell {
namespace {

constexpr uint32_t kKeyPlus = 0x2b;
constexpr uint32_t kKeyMinus = 0x2d;
constexpr uint32_t kKeyEqual = 0x3d;
constexpr uint32_t kKeyKeypadAdd = 0xffab;
constexpr uint32_t kKeyKeypadSubtract = 0xffad;
constexpr uint32_t kKeyF1 = 0xffbe;
// The highest function key number accepted; F1 to F24 map to consecutive values starting at
// kKeyF1.
constexpr int kFunctionKeys = 24;

struct Named {
  std::string_view name;  // lower case
  uint32_t value;
};

// Several names share one modifier, so "Ctrl+Control" counts as the same modifier given twice.
constexpr std::array<Named, 11> kModifierNames = {{
    {"cmdorctrl", kModifierControl},
    {"commandorcontrol", kModifierControl},
    {"ctrl", kModifierControl},
    {"control", kModifierControl},
    {"shift", kModifierShift},
    {"alt", kModifierAlt},
    {"option", kModifierAlt},
    {"super", kModifierSuper},
    {"cmd", kModifierSuper},
    {"command", kModifierSuper},
    {"meta", kModifierSuper},
}};

constexpr std::array<Named, 19> kKeyNames = {{
    {"plus", kKeyPlus},    {"minus", kKeyMinus}, {"space", 0x20},      {"tab", 0xff09},
    {"enter", 0xff0d},     {"return", 0xff0d},   {"escape", 0xff1b},   {"esc", 0xff1b},
    {"backspace", 0xff08}, {"delete", 0xffff},   {"insert", 0xff63},   {"home", 0xff50},
    {"end", 0xff57},       {"pageup", 0xff55},   {"pagedown", 0xff56}, {"left", 0xff51},
    {"up", 0xff52},        {"right", 0xff53},    {"down", 0xff54},
}};

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

template <size_t N>
std::optional<uint32_t> look_up(const std::array<Named, N>& table, std::string_view name) {
  // The wanted name is lower-cased and the table names are stored in lower case, so the match
  // ignores case.
  const std::string wanted = lower(name);
  for (const auto& entry : table) {
    if (entry.name == wanted) return entry.value;
  }
  return std::nullopt;
}

std::optional<uint32_t> key_value(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    // Printable ASCII: the keysym is the character itself, letters in lower case.
    if (c > 0x20 && c < 0x7f) return static_cast<uint32_t>(lower(key)[0]);
    // Space and control characters have no single-character form; space is reachable as "space".
    return std::nullopt;
  }
  if (auto named = look_up(kKeyNames, key)) return named;
  const std::string name = lower(key);
  // Accepts "f" followed by one or two digits without a leading zero, so "F12" gives kKeyF1 + 11,
  // while "f0", "f01" and "f25" are rejected.
  if (name.size() >= 2 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      name.size() <= 3 && name[1] != '0') {
    const int number = std::stoi(name.substr(1));
    if (number <= kFunctionKeys) return kKeyF1 + static_cast<uint32_t>(number - 1);
  }
  return std::nullopt;
}

Result<Accelerator> invalid(std::string_view text, std::string_view why) {
  return fail("invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return invalid(text, "empty");
  std::string_view key = text;
  std::optional<std::string_view> modifiers_part;
  // "+" is both the separator and a key: "Ctrl++" ends in the key "+".
  if (text.size() > 1 && text.ends_with("++")) {
    key = text.substr(text.size() - 1);
    modifiers_part = text.substr(0, text.size() - 2);
  } else if (auto last = text.rfind('+'); last != std::string_view::npos && text != "+") {
    key = text.substr(last + 1);
    modifiers_part = text.substr(0, last);
    if (key.empty()) return invalid(text, "no key");
  }

  Accelerator accelerator;
  if (modifiers_part) {
    size_t start = 0;
    while (true) {
      const size_t end = modifiers_part->find('+', start);
      // When no later "+" exists, end is npos and substr takes the rest.
      const std::string_view name = modifiers_part->substr(start, end - start);
      if (name.empty()) return invalid(text, "an empty modifier");
      auto modifier = look_up(kModifierNames, name);
      if (!modifier) return invalid(text, "unknown modifier \"" + std::string(name) + "\"");
      // Duplicates are found by bit: "Ctrl+CmdOrCtrl" fails because both names map to
      // kModifierControl.
      if (accelerator.modifiers & *modifier)
        return invalid(text, "modifier \"" + std::string(name) + "\" given twice");
      accelerator.modifiers |= *modifier;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  auto keyval = key_value(key);
  if (!keyval) return invalid(text, "unknown key \"" + std::string(key) + "\"");
  accelerator.keyval = *keyval;
  // "CmdOrCtrl+Plus" gives keyval kKeyPlus with kKeyEqual and kKeyKeypadAdd as alternatives;
  // "CmdOrCtrl+-" gets kKeyKeypadSubtract.
  if (*keyval == kKeyPlus) accelerator.alternative_keyvals = {kKeyEqual, kKeyKeypadAdd};
  if (*keyval == kKeyMinus) accelerator.alternative_keyvals = {kKeyKeypadSubtract};
  return accelerator;
}

}  // namespace vandrel::shell
