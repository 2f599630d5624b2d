// A named single-instance lock shared by the processes of one runtime directory; the kernel
// frees it when its holder ends, however it ends.
#pragma once

#include <memory>

namespace plat {

class NamedMutex {
 public:
  // Opens the lock of this name. *alreadyExisted is true when another holder (this or another
  // process) has it; the object then holds nothing and only keeps the name open. Null on
  // failure, with errno at the cause (ENOENT: no runtime directory; EINVAL: null name).
  [[nodiscard]] static std::unique_ptr<NamedMutex> Create(const char* name, bool* alreadyExisted);

  virtual ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True when this object is the holder.
  bool Holds() const { return holds_; }

 private:
  NamedMutex(int fd, bool holds) : fd_(fd), holds_(holds) {}
  int fd_;
  bool holds_;
};

}  // namespace plat
