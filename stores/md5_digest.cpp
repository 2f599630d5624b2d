// MD5 through the crypto library's EVP interface: one context per digest, every call checked.
#include "stores/md5_digest.h"

#include <openssl/evp.h>

#include <cstring>

// ok_ stays false if the context cannot be allocated or MD5 cannot be set up, so every later call
// fails at once.
Md5Digest::Md5Digest() : context_(EVP_MD_CTX_new()), ok_(false) {
  ok_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
}

Md5Digest::~Md5Digest() {
  EVP_MD_CTX_free(context_);
}

bool Md5Digest::Update(const void* data, size_t length) {
  if (!ok_) return false;
  // An empty feed succeeds without calling the library.
  if (length == 0) return true;
  ok_ = EVP_DigestUpdate(context_, data, length) == 1;
  return ok_;
}

bool Md5Digest::Final(uint8_t out[kMd5Size]) {
  unsigned int written = 0;
  const bool done = ok_ && EVP_DigestFinal_ex(context_, out, &written) == 1 && written == kMd5Size;
  // Cleared even on success, so any Update or Final after this returns false.
  ok_ = false;
  if (!done) std::memset(out, 0, kMd5Size);
  return done;
}
