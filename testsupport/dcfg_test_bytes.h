// The bytes of configuration-record requests and replies, built and read here on their own
// (not through the store's code) so that tests check the store against the layout itself,
// and md5sum as the independent oracle of record hashes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dcfgtest {

using Bytes = std::vector<uint8_t>;
using Scope8 = std::array<uint8_t, 8>;
using Hash16 = std::array<uint8_t, 16>;

inline uint32_t U32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}

inline void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

inline std::string Text(const Bytes& b, size_t from, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, n);
}

inline Scope8 ScopeOf(uint8_t fill) {
  Scope8 s;
  s.fill(fill);
  return s;
}

inline Hash16 HashOf(uint8_t fill) {
  Hash16 h;
  h.fill(fill);
  return h;
}

// One operation of the add/update/delete command (769): name right after the 44 fixed
// bytes, data right after the name's zero.
inline Bytes Op(uint32_t type, uint32_t flags, const Scope8& scope, const std::string& name,
                const std::string& data, const Hash16& hash = {}) {
  Bytes p(44 + name.size() + 1 + data.size());
  PutU32(p, 0, type);
  PutU32(p, 4, flags);
  std::memcpy(p.data() + 8, scope.data(), 8);
  PutU32(p, 16, 44);
  PutU32(p, 20, static_cast<uint32_t>(44 + name.size() + 1));
  PutU32(p, 24, static_cast<uint32_t>(data.size()));
  std::memcpy(p.data() + 28, hash.data(), 16);
  std::memcpy(p.data() + 44, name.c_str(), name.size() + 1);
  std::memcpy(p.data() + 44 + name.size() + 1, data.data(), data.size());
  return p;
}

// A get request (770): scope, type code, name.
inline Bytes GetRequest(const Scope8& scope, uint32_t type, const std::string& name) {
  Bytes p(12 + name.size() + 1);
  std::memcpy(p.data(), scope.data(), 8);
  PutU32(p, 8, type);
  std::memcpy(p.data() + 12, name.c_str(), name.size() + 1);
  return p;
}

// A subscribe or unsubscribe request (771, 773); flags only when not negative.
inline Bytes SubscribeRequest(uint32_t code, const std::string& name, int flags = -1) {
  Bytes p(4 + name.size() + 1 + (flags >= 0 ? 4 : 0));
  PutU32(p, 0, code);
  std::memcpy(p.data() + 4, name.c_str(), name.size() + 1);
  if (flags >= 0) PutU32(p, 4 + name.size() + 1, static_cast<uint32_t>(flags));
  return p;
}

// A hash-code check request (768): scope and the peer's hash of it.
inline Bytes CheckRequest(const Scope8& scope, const Hash16& hash) {
  Bytes p(24);
  std::memcpy(p.data(), scope.data(), 8);
  std::memcpy(p.data() + 8, hash.data(), 16);
  return p;
}

// A record as sent to peers, read field by field.
struct PeerView {
  uint32_t type = 0, flags = 0, nameOffset = 0, length = 0, dataLength = 0;
  Scope8 scope{};
  Hash16 hash{};
  std::string name, data;
};

inline PeerView View(const Bytes& b) {
  PeerView v;
  if (b.size() < 45) return v;
  v.type = U32(b, 0);
  v.flags = U32(b, 4);
  std::memcpy(v.scope.data(), b.data() + 8, 8);
  v.nameOffset = U32(b, 16);
  v.length = U32(b, 20);
  v.dataLength = U32(b, 24);
  std::memcpy(v.hash.data(), b.data() + 28, 16);
  v.name = reinterpret_cast<const char*>(b.data() + 44);
  if (v.length <= b.size()) v.data = Text(b, v.length, b.size() - v.length);
  return v;
}

// The MD5 digest as the coreutils md5sum program computes it from a file.
inline Hash16 Md5sumOf(const std::string& bytes) {
  char path[] = "/tmp/dcfgmd5.XXXXXX";
  Hash16 h{};
  const int fd = mkstemp(path);
  if (fd < 0) return h;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  FILE* p = ok ? popen(("md5sum " + std::string(path)).c_str(), "r") : nullptr;
  char line[128] = {};
  if (p && std::fgets(line, sizeof line, p)) {
    for (size_t i = 0; i < 16; ++i) {
      unsigned v = 0;
      std::sscanf(line + 2 * i, "%2x", &v);
      h[i] = static_cast<uint8_t>(v);
    }
  }
  if (p) pclose(p);
  unlink(path);
  return h;
}

}  // namespace dcfgtest
