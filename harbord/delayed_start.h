// Delayed starts: a service asked to start some seconds from now (command 777) is started by
// the node's period once its delay has run out, counted on the clock that never goes back.
#pragma once

#include <cstdint>
#include <vector>

class Service;
class ServiceTable;

// Command code of the delayed start.
inline constexpr uint32_t kCmdDelayedStart = 777;

// The time that has passed between the periods, in whole seconds of the monotonic clock. The
// first call counts 0; a part of a second is carried over to the next call rather than lost.
class DelayedStartSchedule {
 public:
  // Seconds since the previous call (0 on the first), read from Clock().MonotonicMs().
  int64_t ElapsedSeconds();

 private:
  bool started_ = false;
  uint64_t referenceMs_ = 0;
};

// Counts every pending delay of `table` down by elapsedSeconds; the services whose delay has
// run out (their delay is cleared) in walk order, for the caller to start.
std::vector<Service*> TakeDueDelayedStarts(ServiceTable& table, int64_t elapsedSeconds);
