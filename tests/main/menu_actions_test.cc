#include "main/menu_actions.h"

#include <gtest/gtest.h>

#include <string>

#include "log_home.h"

namespace vandrel::desktop {
namespace {

using MenuActionRecordTest = test::LogHomeTest;

TEST_F(MenuActionRecordTest, EveryActivationIsRecordedWithItsId) {
  const std::string ids[] = {"reload", "zoom-reset", "no-such-item", ""};
  EXPECT_EXIT(log_in_child([&] {
                for (const std::string& id : ids) handle_native_menu_action({}, {.id = id});
              }),
              ::testing::ExitedWithCode(0), "");

  const std::vector<json::Value> found = records();
  ASSERT_EQ(found.size(), std::size(ids));
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(found[i]["msg"], "native_menu_action");
    EXPECT_EQ(found[i]["level"], "INFO");
    EXPECT_EQ(found[i]["message"], ids[i]);
    EXPECT_TRUE(found[i]["context"].is_null());
  }
}

}  // namespace
}  // namespace vandrel::desktop
