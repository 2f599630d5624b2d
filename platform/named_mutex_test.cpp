// The named lock inside one process; its release by a killed holder is in tests/.
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

namespace {

TEST(NamedMutex, SecondOpenerSeesItTakenUntilTheHolderCloses) {
  bool existed = true;
  // The slash and dots are escaped into one file name in the mutex directory, so this is a single
  // lock.
  auto first = plat::NamedMutex::Create("Single/Instance..", &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(first->Holds());

  // A second open in the same process gets its own descriptor, whose flock fails against the
  // first, so it holds nothing.
  auto second = plat::NamedMutex::Create("Single/Instance..", &existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(second->Holds());

  auto other = plat::NamedMutex::Create("Single/Instance.", &existed);
  ASSERT_TRUE(other);
  EXPECT_FALSE(existed) << "a different name is a different lock";

  // Closing the holder's descriptor drops the flock, so the next open holds it.
  first.reset();
  second.reset();
  auto third = plat::NamedMutex::Create("Single/Instance..", &existed);
  ASSERT_TRUE(third);
  EXPECT_FALSE(existed);
}

TEST(NamedMutex, NullNameFails) {
  bool existed = true;
  EXPECT_FALSE(plat::NamedMutex::Create(nullptr, &existed));
  EXPECT_FALSE(existed);
}

}  // namespace
