// The inputs of a listing request (256), read strictly within each parameter's length: the
// asking server's registration, the options, and the class-check requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Command;

// One input parameter as received.
struct ParmView {
  const uint8_t* data;
  uint32_t length;
};

inline constexpr uint16_t kCimCheckTag = 0x03FF;
inline constexpr uint16_t kDmiCheckTag = 0x05FF;

struct ClassCheckRequest {
  uint16_t tag = 0;    // kCimCheckTag or kDmiCheckTag
  uint16_t count = 0;  // c: how many result bytes the reply carries
  // False when the parameter ends before its namespace and c class names do: the request is
  // still answered with c result bytes, all zero, and no library is asked.
  bool complete = false;
  std::string nameSpace;                // CIM only; packed Unicode text
  std::vector<std::string> classNames;  // packed Unicode texts
};

struct ListingRequest {
  // Parameter 0 was not empty: the request carries a registration.
  bool registers = false;
  // ...and it was long enough to hold the 8-byte key. A shorter one registers nobody.
  bool keyComplete = false;
  uint8_t key[8] = {};
  std::string serverName;  // after the key, up to the first NUL or the parameter's end
  bool extended = false;   // parameter 1 has 8 bytes or more and bit 0 of its first set
  // From parameters 2 and on, in their order; parameters shorter than tag and count, and
  // those of other tags, are left out.
  std::vector<ClassCheckRequest> classChecks;
};

ListingRequest ParseListingRequest(const std::vector<ParmView>& inputs);

// The command's input parameters as views (valid while the command is).
std::vector<ParmView> InputParms(const Command& command);
