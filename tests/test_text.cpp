#include <gtest/gtest.h>

#include "platform/text.h"

using namespace omb;

TEST(Text, Utf8RoundTripKeepsEveryCharacter) {
  const std::string s = "当前软件在线人数:€😀";
  EXPECT_EQ(ToUtf8(FromUtf8(s)), s);
  EXPECT_EQ(TextLength(FromUtf8("当前软件在线人数:")), 17);
}
