// The forms a server registration takes outside memory: the "netdrvr.ini" record in its old
// and current layouts, and the item that replies and change notices carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ServerRegistration {
  int64_t time = 0;     // seconds since 1970-01-01 00:00 UTC of the last add or update
  uint8_t key[8] = {};  // chosen by the server; compared bytewise
  std::string name;     // the server's name
  std::string path;     // the address prefix by which the server reached this agent
};

// The old layout stores each time as 32 bits, the current one as 64 (low half first).
enum class RegistrationLayout { kOld, kCurrent };

// Reads a stored registration record in the given layout. True only when the record fits it
// exactly: a count, that many times and keys, then twice as many NUL-terminated texts that end
// at the record's last byte. A count of 0 with nothing behind it is an empty table. Nothing is
// read outside [data, data + length); on false *out is left as it was.
bool ParseRegistrationRecord(const uint8_t* data, size_t length, RegistrationLayout layout,
                             std::vector<ServerRegistration>* out);

// The record in the current layout; a table of none is the 4-byte count 0.
std::vector<uint8_t> EncodeRegistrationRecord(const std::vector<ServerRegistration>& table);

// The item of replies and notices: the low 32 bits of the time, the key, the name and the path
// each with its NUL. Its length is both text lengths + 14.
std::vector<uint8_t> EncodeRegistrationItem(const ServerRegistration& reg);

// Reads an item back (the time's high half is 0). False when it does not fit exactly.
bool ParseRegistrationItem(const uint8_t* data, size_t length, ServerRegistration* out);
