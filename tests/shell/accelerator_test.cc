#include "shell/accelerator.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vandrel::shell {
namespace {

// X11 keysyms of the keys below that are not printable characters.
constexpr uint32_t kKeypadAdd = 0xffab;
constexpr uint32_t kKeypadSubtract = 0xffad;
constexpr uint32_t kEscape = 0xff1b;
constexpr uint32_t kF11 = 0xffc8;
constexpr uint32_t kF24 = 0xffd5;
constexpr uint32_t kPageDown = 0xff56;

TEST(ParseAccelerator, ReadsTheMenuSyntax) {
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;  // empty: refused
  };
  const uint32_t ctrl = kModifierControl;
  const Accelerator zoom_in{'+', ctrl, {'=', kKeypadAdd}};
  const Case cases[] = {
      {"CmdOrCtrl+N", Accelerator{'n', ctrl, {}}},
      {"CmdOrCtrl+Shift+H", Accelerator{'h', ctrl | kModifierShift, {}}},
      {"CmdOrCtrl+Plus", zoom_in},
      {"Ctrl++", zoom_in},
      {"CmdOrCtrl+-", Accelerator{'-', ctrl, {kKeypadSubtract}}},
      {"CmdOrCtrl+0", Accelerator{'0', ctrl, {}}},
      {"CmdOrCtrl+[", Accelerator{'[', ctrl, {}}},
      {"CmdOrCtrl+]", Accelerator{']', ctrl, {}}},
      {"CmdOrCtrl+F", Accelerator{'f', ctrl, {}}},
      {"CmdOrCtrl+R", Accelerator{'r', ctrl, {}}},
      {"cmdorctrl+r", Accelerator{'r', ctrl, {}}},
      {"Control+Alt+PageDown", Accelerator{kPageDown, ctrl | kModifierAlt, {}}},
      {"Super+Escape", Accelerator{kEscape, kModifierSuper, {}}},
      {"Shift+F11", Accelerator{kF11, kModifierShift, {}}},
      {"F24", Accelerator{kF24, 0, {}}},
      {"+", Accelerator{'+', 0, {'=', kKeypadAdd}}},
      {"", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"+N", std::nullopt},
      {"Ctrl++N", std::nullopt},
      {"CmdOrCtrl+NN", std::nullopt},
      {"Hyper+N", std::nullopt},
      {"CmdOrCtrl+Shift", std::nullopt},
      {"Ctrl+CmdOrCtrl+N", std::nullopt},
      {"CmdOrCtrl+ ", std::nullopt},
      {"CmdOrCtrl+\u00e9", std::nullopt},
      {"F0", std::nullopt},
      {"F25", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    if (!c.expected) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().text().find("invalid accelerator"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->keyval, c.expected->keyval);
    EXPECT_EQ(parsed->modifiers, c.expected->modifiers);
    EXPECT_EQ(parsed->alternative_keyvals, c.expected->alternative_keyvals);
  }
}

}  // namespace
}  // namespace vandrel::shell
