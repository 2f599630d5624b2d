// The system clock, the limits in use, and the reading of limits from text.
#include "harbord/manager_clock.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class SystemClock : public ManagerClock {
 public:
  // Whole seconds times 1000 plus nanoseconds truncated to milliseconds: 5 s and 750,400,000 ns
  // give 5750.
  uint64_t MonotonicMs() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  }
  int64_t CalendarSeconds() override { return static_cast<int64_t>(time(nullptr)); }
};

SystemClock g_systemClock;
ManagerClock* g_clock = &g_systemClock;
ManagerLimits g_limits;

// Exact, case-sensitive match of a name to its field in *limits. Unknown names give null.
uint32_t* FieldNamed(ManagerLimits* limits, const std::string& name) {
  if (name == "startWaitMs") return &limits->startWaitMs;
  if (name == "slowStartWaitMs") return &limits->slowStartWaitMs;
  if (name == "stopPollMs") return &limits->stopPollMs;
  if (name == "stopPolls") return &limits->stopPolls;
  if (name == "periodMs") return &limits->periodMs;
  return nullptr;
}

}  // namespace

ManagerClock::~ManagerClock() = default;

ManagerClock& Clock() {
  return *g_clock;
}

void SetClock(ManagerClock* clock) {
  g_clock = clock ? clock : &g_systemClock;
}

const ManagerLimits& Limits() {
  return g_limits;
}

void SetLimits(const ManagerLimits& limits) {
  g_limits = limits;
}

bool ParseLimits(const char* text, ManagerLimits* limits) {
  if (!text || !limits) return false;
  // Works on a copy, so *limits changes only when every pair is accepted.
  ManagerLimits parsed = *limits;
  std::string rest(text);
  size_t start = 0;
  // The <= also runs the piece after the last comma. An empty text or a trailing comma yields an
  // empty pair with no '=', so false.
  while (start <= rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    const std::string pair = rest.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) return false;
    uint32_t* field = FieldNamed(&parsed, pair.substr(0, equals));
    const std::string value = pair.substr(equals + 1);
    // Nine digits at most keep the value below 1,000,000,000, within uint32_t. The digit check
    // rejects the signs and spaces that strtoul would take.
    if (!field || value.empty() || value.size() > 9) return false;
    for (char c : value) {
      if (c < '0' || c > '9') return false;
    }
    const unsigned long number = std::strtoul(value.c_str(), nullptr, 10);
    if (number == 0) return false;
    *field = static_cast<uint32_t>(number);
    // When a name repeats, the later value wins.
    start = end + 1;
  }
  *limits = parsed;
  return true;
}
