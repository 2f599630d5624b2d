// The countdown of delayed starts on an injected clock: which period starts which service, and
// that only the monotonic clock counts.
#include "harbord/delayed_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harbord/manager_clock.h"
#include "harbord/service.h"
#include "harbord/service_table.h"

namespace {

// Monotonic time set by the test; calendar time that jumps by hours on every reading, as a
// clock set by hand or by a time service would.
class SteppedClock : public ManagerClock {
 public:
  uint64_t MonotonicMs() override { return monotonicMs; }
  int64_t CalendarSeconds() override {
    calendar = calendar > 0 ? -calendar : 7200 - calendar;
    return 1700000000 + calendar;
  }
  uint64_t monotonicMs = 5000000;
  int64_t calendar = 0;
};

class DelayedStarts : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(&clock_); }
  void TearDown() override { SetClock(nullptr); }

  Service* Add(const std::string& name, int64_t delaySeconds) {
    auto* service = new Service(0);
    ServiceRecord record;
    EXPECT_TRUE(record.setName(name));
    service->record = record;
    service->name = name;
    service->startDelay = delaySeconds;
    table_.Insert(service);
    return service;
  }

  // One period after `ms` more milliseconds: the names that are due.
  std::vector<std::string> Period(uint64_t ms) {
    clock_.monotonicMs += ms;
    std::vector<std::string> names;
    for (Service* service : TakeDueDelayedStarts(table_, schedule_.ElapsedSeconds())) {
      names.push_back(service->name);
    }
    return names;
  }

  SteppedClock clock_;
  ServiceTable table_{nullptr};
  DelayedStartSchedule schedule_;
};

using Names = std::vector<std::string>;

TEST_F(DelayedStarts, ADelayIsServedAtThePeriodThatFollowsIt) {
  EXPECT_EQ(Period(0), Names{});  // the first period counts nothing: it sets the reference
  // Set just after a period: 30 s fires at the next one, 90 s at the second, 60 s exactly at
  // the next; an earlier period counts nothing against a delay set later.
  Service* thirty = Add("Thirty", 30);
  Service* ninety = Add("Ninety", 90);
  Add("Sixty", 60);
  EXPECT_EQ(Period(60000), (Names{"Thirty", "Sixty"}));
  EXPECT_EQ(thirty->startDelay, 0);
  EXPECT_EQ(ninety->startDelay, 30);
  EXPECT_EQ(Period(60000), Names{"Ninety"});
  EXPECT_EQ(Period(60000), Names{});
}

TEST_F(DelayedStarts, OnlyTheMonotonicClockCountsAndPartsOfASecondAreKept) {
  Period(0);
  Add("Late", 3);
  // Calendar time jumps by hours between the readings (the clock above): no effect. Periods
  // of 1.5 s count 1, 2 (with the carried half second) and so on, never 0 + 0 + 0.
  EXPECT_EQ(Period(1500), Names{});
  EXPECT_EQ(Period(1500), Names{"Late"});
  Add("NotYet", 100);
  EXPECT_EQ(Period(1000), Names{});
  EXPECT_EQ(table_.FindService("NotYet")->startDelay, 99);
}

TEST_F(DelayedStarts, ServicesWithoutADelayAreLeftAlone) {
  Period(0);
  Service* none = Add("None", 0);
  Service* negative = Add("Negative", -5);
  EXPECT_EQ(Period(600000), Names{});
  EXPECT_EQ(none->startDelay, 0);
  EXPECT_EQ(negative->startDelay, -5);
}

}  // namespace
