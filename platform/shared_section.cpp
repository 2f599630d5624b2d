// Named shared sections on POSIX shared memory: one object per name, mapped whole with no
// access and opened up with mprotect as it is committed. A header page in front of the
// contents carries the creator's process id and whether the contents are complete.
#include "platform/shared_section.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>

#include "platform/error.h"
#include "platform/object_name.h"
#include "platform/runtime.h"

namespace plat {

struct SharedSection::Header {
  uint32_t state;  // kFilling, kComplete or kAbandoned; a futex word
  uint32_t creator;
  uint64_t size;
};

namespace {

constexpr uint32_t kFilling = 0;  // also what a fresh, zero-filled header says
constexpr uint32_t kComplete = 1;
constexpr uint32_t kAbandoned = 2;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUp(size_t n, size_t page) {
  return (n + page - 1) / page * page;
}

bool ProcessAlive(pid_t pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

// An opener may find the object before its creator has given it a size: that takes only a
// moment, so it is waited for briefly.
bool WaitForSize(int fd, off_t& size) {
  for (int i = 0; i < 2000; ++i) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_uid != geteuid()) return FailWith(EACCES);
    if (st.st_size != 0) {
      size = st.st_size;
      return true;
    }
    usleep(1000);
  }
  return FailWith(ETIMEDOUT);
}

}  // namespace

std::string SharedSectionSystemName(const std::string& name) {
  const std::string& runtime = RuntimeDir();
  if (runtime.empty()) return std::string();
  // ObjectFileName never produces '.', so the parts cannot run into each other.
  return "/qor." + ObjectFileName(runtime, 48) + "." + ObjectFileName(name, 160);
}

std::unique_ptr<SharedSection> SharedSection::CreateOrOpen(const std::string& name, size_t size) {
  std::string shmName = SharedSectionSystemName(name);
  if (shmName.empty() || size == 0 || size > (size_t{1} << 40)) {
    errno = shmName.empty() ? ENOENT : EINVAL;  // ENOENT: there is no runtime directory
    return nullptr;
  }
  const size_t page = PageSize();
  const size_t mapped = page + RoundUp(size, page);

  for (int attempt = 0; attempt < 8; ++attempt) {
    Origin origin = Origin::kCreated;
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return nullptr;
      origin = Origin::kOpened;
      fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // its last user removed it meanwhile: create anew
        return nullptr;
      }
    }
    // Every user holds a shared lock; the last one to go finds it can take it exclusively.
    if (flock(fd, LOCK_SH) != 0) {
      ErrnoKeeper cause;
      close(fd);
      return nullptr;
    }
    off_t actual = 0;
    bool sized = origin == Origin::kCreated ? ftruncate(fd, static_cast<off_t>(mapped)) == 0
                                            : WaitForSize(fd, actual);
    if (sized && origin == Origin::kOpened && static_cast<size_t>(actual) != mapped) {
      sized = FailWith(EINVAL);  // the section of that name has another size
    }
    if (!sized) {
      ErrnoKeeper cause;
      if (origin == Origin::kCreated) shm_unlink(shmName.c_str());
      close(fd);
      return nullptr;
    }
    void* base = mmap(nullptr, mapped, PROT_NONE, MAP_SHARED, fd, 0);
    int headerProt = origin == Origin::kCreated ? PROT_READ | PROT_WRITE : PROT_READ;
    if (base == MAP_FAILED || mprotect(base, page, headerProt) != 0) {
      ErrnoKeeper cause;
      if (base != MAP_FAILED) munmap(base, mapped);
      if (origin == Origin::kCreated) shm_unlink(shmName.c_str());
      close(fd);
      return nullptr;
    }
    auto* section = new SharedSection(fd, static_cast<uint8_t*>(base), mapped, size, origin,
                                      std::move(shmName));
    if (origin == Origin::kCreated) {
      section->header()->size = size;
      std::atomic_ref<uint32_t>(section->header()->creator)
          .store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
    }
    return std::unique_ptr<SharedSection>(section);
  }
  return nullptr;
}

SharedSection::SharedSection(int fd, uint8_t* base, size_t mapped, size_t size, Origin origin,
                             std::string shmName)
    : fd_(fd),
      base_(base),
      mapped_(mapped),
      data_(base + PageSize()),
      size_(size),
      origin_(origin),
      shmName_(std::move(shmName)) {}

SharedSection::~SharedSection() {
  munmap(base_, mapped_);
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) shm_unlink(shmName_.c_str());
  close(fd_);
}

SharedSection::Header* SharedSection::header() const {
  return reinterpret_cast<Header*>(base_);
}

bool SharedSection::Commit(size_t bytes, bool writable) {
  if (bytes > size_) return FailWith(EINVAL);
  if (bytes == 0) return true;
  return mprotect(data_, RoundUp(bytes, PageSize()),
                  writable ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
}

void SharedSection::Publish(bool complete) {
  if (origin_ != Origin::kCreated) return;
  // Contents that will never be complete must not be found again by name.
  if (!complete) shm_unlink(shmName_.c_str());
  std::atomic_ref<uint32_t>(header()->state)
      .store(complete ? kComplete : kAbandoned, std::memory_order_release);
  syscall(SYS_futex, &header()->state, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool SharedSection::WaitPublished(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::atomic_ref<uint32_t> state(header()->state);
  for (;;) {
    uint32_t now = state.load(std::memory_order_acquire);
    if (now == kComplete) return header()->size == size_ || FailWith(EINVAL);
    if (now != kFilling) return FailWith(ECANCELED);  // the creator gave up
    uint32_t creator = std::atomic_ref<uint32_t>(header()->creator).load(std::memory_order_relaxed);
    if (creator != 0 && !ProcessAlive(static_cast<pid_t>(creator))) {
      // The creator died while filling: nobody will finish it. Remove the name so that the
      // next user builds a fresh one.
      shm_unlink(shmName_.c_str());
      return FailWith(EOWNERDEAD);
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return FailWith(ETIMEDOUT);
    // Wake up now and then to look after the creator.
    auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, &header()->state, FUTEX_WAIT, kFilling, &ts, nullptr, 0);
  }
}

}  // namespace plat
