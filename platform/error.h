// How the platform layer reports failure: a result the caller must look at, and errno left at
// the cause, so that whoever logs the failure can say why, and a caller can tell "shut out by
// another holder" (EBUSY) from real damage.
#pragma once

#include <errno.h>

#include <string>

namespace plat {

// Keeps errno across cleanup after a failure: a close or unlink on the way out must not
// replace the cause the caller is about to read.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Sets errno to error and returns false, for the failures that no system call reported.
inline bool FailWith(int error) {
  errno = error;
  return false;
}

// The cause as a log line ends with it: "No such file or directory (errno 2)".
std::string ErrorText(int error);

}  // namespace plat
