// MD5 digests (RFC 1321), computed by the system's crypto library through its generic
// message-digest interface; this class only owns the context and turns failures into results.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMd5Size = 16;

struct evp_md_ctx_st;

class Md5Digest {
 public:
  Md5Digest();
  virtual ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // Feeds bytes; false once any step has failed (the digest is then unusable).
  bool Update(const void* data, size_t length);
  // Writes the 16-byte digest of everything fed so far and ends this digest; false when a
  // step failed, with `out` zeroed.
  bool Final(uint8_t out[kMd5Size]);

 private:
  evp_md_ctx_st* context_;
  bool ok_;
};
