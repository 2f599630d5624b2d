// Host facts: real values of this computer where there is one (host name, the first
// non-loopback MAC address, the machine id), and whatever the process set otherwise.
#include "qoripc/host_facts.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_info.h"

namespace qoripc {
namespace {

// One copy per process, filled on first use by Loaded and shared by every getter and setter; lock
// guards the arrays and the loaded flag, and systemName always stays zero-terminated because each
// write goes through snprintf with its size.
struct Facts {
  std::mutex lock;
  char systemName[256] = {};
  uint8_t mac[6] = {};
  uint8_t uniqueId[8] = {};
  bool loaded = false;
};

// The value 0 to 15 of one hex digit in either case, or -1, so callers reject a byte by its sign
// alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" into 6 bytes; false for anything else or all zeros.
bool ParseMac(const char* text, uint8_t* out) {
  bool nonZero = false;
  for (int i = 0; i < 6; ++i) {
    // Byte i sits at 3*i and 3*i+1 with its colon at 3*i+2: for i=1 that is positions 3, 4 and 5.
    // The last byte needs no colon, so a trailing newline is accepted. A short line reaches a
    // '\0', which HexValue rejects.
    const int hi = HexValue(text[3 * i]);
    const int lo = HexValue(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
    nonZero |= out[i] != 0;
  }
  return nonZero;
}

// Leaves mac all zeros when no interface other than the loopback has an address that parses.
void ReadFirstMac(uint8_t* mac) {
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "lo") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());  // the same interface every time
  for (const std::string& name : names) {
    FILE* f = std::fopen(("/sys/class/net/" + name + "/address").c_str(), "r");
    if (!f) continue;
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (read && ParseMac(text, mac)) return;
  }
}

// The first 16 hex digits become the 8 bytes, so "0a1b..." gives id[0]=0x0a and id[1]=0x1b. Any
// other character among them zeros the whole id.
void ReadMachineId(uint8_t* id) {
  FILE* f = std::fopen("/etc/machine-id", "r");
  if (!f) return;
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!read) return;
  for (int i = 0; i < 8; ++i) {
    const int hi = HexValue(text[2 * i]);
    // lo is not read after a bad hi, so a '\0' ends the scan there.
    const int lo = hi < 0 ? -1 : HexValue(text[2 * i + 1]);
    if (lo < 0) {
      std::memset(id, 0, 8);
      return;
    }
    id[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
}

// Allocated and never deleted, so calls made while the process exits still find it. After the
// first load, each call only checks the flag under the lock.
Facts& Loaded() {
  static Facts* facts = new Facts;
  std::lock_guard<std::mutex> guard(facts->lock);
  if (!facts->loaded) {
    std::snprintf(facts->systemName, sizeof facts->systemName, "%s", plat::ComputerName().c_str());
    ReadFirstMac(facts->mac);
    ReadMachineId(facts->uniqueId);
    facts->loaded = true;
  }
  return *facts;
}

// Atomics, since these are read and set without the facts lock; a timeout of 0 means none is set.
std::atomic<uint32_t> g_featureFlags{0};
std::atomic<uint32_t> g_globalTimeoutSeconds{0};

}  // namespace

const char* SystemName() {
  return Loaded().systemName;
}

bool SetSystemName(const char* name) {
  if (!name) return false;
  Facts& facts = Loaded();
  std::lock_guard<std::mutex> guard(facts.lock);
  std::snprintf(facts.systemName, sizeof facts.systemName, "%s", name);
  return true;
}

const uint8_t* MacAddress() {
  return Loaded().mac;
}
const uint8_t* UniqueId() {
  return Loaded().uniqueId;
}

bool SetUniqueId(const uint8_t* id) {
  if (!id) return false;
  Facts& facts = Loaded();
  std::lock_guard<std::mutex> guard(facts.lock);
  std::memcpy(facts.uniqueId, id, sizeof facts.uniqueId);
  return true;
}

uint32_t FeatureFlags() {
  return g_featureFlags.load();
}
void SetFeatureFlags(uint32_t flags) {
  g_featureFlags.store(flags);
}

// The destination is not used. For example, 30 seconds gives 30000 ms; a count of seconds whose
// milliseconds pass 32 bits clamps to 0xFFFFFFFF.
uint32_t ReplyTimeout(const char*, uint32_t defaultMs) {
  const uint32_t seconds = g_globalTimeoutSeconds.load();
  if (seconds == 0) return defaultMs;
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

void SetGlobalTimeoutSeconds(uint32_t seconds) {
  g_globalTimeoutSeconds.store(seconds);
}

// strtoul gives 0 for "0" and for text that does not start with a digit, so both read as false.
bool SlowStartHost() {
  std::string value;
  return plat::GetEnv("QOR_SLOW_START_HOST", &value) && !value.empty() &&
         std::strtoul(value.c_str(), nullptr, 10) != 0;
}

}  // namespace qoripc
