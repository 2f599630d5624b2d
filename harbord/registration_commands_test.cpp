// The subscribers kept for registration changes: one entry per (address, code), a bound on
// their number that still lets a known pair subscribe again, removal of one pair only.
#include "harbord/registration_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "harbord/registrations.h"

namespace {

TEST(RegistrationRoom, SubscribersArePairsAndBounded) {
  ServerRegistrations table("");  // never opened here
  RegistrationRoom room(table);
  EXPECT_TRUE(room.Subscribe("Sub", 900));
  EXPECT_TRUE(room.Subscribe("Sub", 900));  // the same pair: still one entry
  EXPECT_TRUE(room.Subscribe("Sub", 901));  // another code: a second one
  EXPECT_TRUE(room.Subscribe("sub", 900));  // addresses compare exactly
  ASSERT_EQ(room.Subscribers().size(), 3u);

  for (size_t i = room.Subscribers().size(); i < RegistrationRoom::kMaxSubscribers; ++i) {
    ASSERT_TRUE(room.Subscribe("filler" + std::to_string(i), 1));
  }
  EXPECT_FALSE(room.Subscribe("one-too-many", 1));
  EXPECT_TRUE(room.Subscribe("Sub", 900));  // known pairs are not refused when full
  EXPECT_EQ(room.Subscribers().size(), RegistrationRoom::kMaxSubscribers);

  room.Unsubscribe("Sub", 900);
  room.Unsubscribe("nobody", 900);
  ASSERT_EQ(room.Subscribers().size(), RegistrationRoom::kMaxSubscribers - 1);
  EXPECT_EQ(room.Subscribers()[0].address, "Sub");
  EXPECT_EQ(room.Subscribers()[0].code, 901u);
  EXPECT_TRUE(room.Subscribe("one-too-many", 1));  // room again
}

}  // namespace
