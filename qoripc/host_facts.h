// Facts about this computer that the bus reports: system name, MAC address, unique id,
// feature flags, the global reply time-out, and the kind of host.
#pragma once

#include <cstdint>

namespace qoripc {

const char* SystemName();
bool SetSystemName(const char* name);
const uint8_t* MacAddress();  // 6 bytes; zeros when the computer has no network interface
const uint8_t* UniqueId();    // 8 bytes
bool SetUniqueId(const uint8_t* id);
uint32_t FeatureFlags();
void SetFeatureFlags(uint32_t flags);
// The reply time-out for a destination: the caller's default until a global one is set.
uint32_t ReplyTimeout(const char* destination, uint32_t defaultMs);
void SetGlobalTimeoutSeconds(uint32_t seconds);
// True when QOR_SLOW_START_HOST is set to a non-zero value.
bool SlowStartHost();

}  // namespace qoripc
