// The clock and the limits that every wait and schedule of the manager reads, in one place,
// so that tests can run minute-long rules in milliseconds with a clock of their own.
#pragma once

#include <cstdint>

// The manager's waits and periods. The defaults are the product's.
struct ManagerLimits {
  uint32_t startWaitMs = 30000;      // a native start waits this long for the service's node
  uint32_t slowStartWaitMs = 60000;  // the same wait on a slow-start host
  uint32_t stopPollMs = 2000;        // shutdown: the length of one wait for services to end
  uint32_t stopPolls = 30;           // shutdown: waits before what still runs is killed
  uint32_t periodMs = 60000;         // the node's periodic hook
};

// Where the manager reads the time. Tests install their own.
class ManagerClock {
 public:
  virtual ~ManagerClock();
  // Milliseconds of a clock that never goes back (for waits and time-outs).
  virtual uint64_t MonotonicMs() = 0;
  // Seconds of calendar time (for schedules that count real elapsed time).
  virtual int64_t CalendarSeconds() = 0;
};

// The clock in use: the system's unless one was installed.
ManagerClock& Clock();
// Installs a clock that the caller keeps alive while installed; null restores the system's.
void SetClock(ManagerClock* clock);

// The limits in use.
const ManagerLimits& Limits();
void SetLimits(const ManagerLimits& limits);

// Reads "name=value" pairs separated by commas over *limits (names as the fields above, values
// decimal milliseconds or counts). False, with *limits unchanged, on any unknown name, a
// missing or malformed value, or a value of 0.
bool ParseLimits(const char* text, ManagerLimits* limits);

// Name of the environment variable that harbord reads its limits from at start (test setups).
inline constexpr const char kManagerLimitsVariable[] = "QOR_MANAGER_LIMITS";
