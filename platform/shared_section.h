// Named shared sections: memory shared by name between the processes of one runtime, reserved
// whole and made accessible (committed) piece by piece. The creator fills it and then marks it
// ready; others wait for that before they touch the contents, so nobody sees a partial image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class SharedSection {
 public:
  enum class Origin { kCreated, kOpened };

  // Creates the section called name with room for size bytes, or opens the one that exists.
  // Nothing of it is accessible until committed. Null on failure, with errno at the cause:
  // EINVAL when an existing section of that name has another size, EACCES when it belongs to
  // another user. Names are private to
  // the runtime directory, so separate runtimes (and tests) never meet.
  [[nodiscard]] static std::unique_ptr<SharedSection> CreateOrOpen(const std::string& name,
                                                                   size_t size);

  ~SharedSection();
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  Origin origin() const { return origin_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Makes the first bytes of the section accessible, writable or read-only. False when
  // bytes exceeds the size or the system refuses.
  [[nodiscard]] bool Commit(size_t bytes, bool writable);

  // The creator's word that the contents are complete (true) or will never be (false).
  void Publish(bool complete);
  // Waits until the creator published. True only for complete contents; false when the
  // creator gave up (errno ECANCELED), died before publishing (EOWNERDEAD), or timeoutMs
  // passed (ETIMEDOUT).
  [[nodiscard]] bool WaitPublished(uint32_t timeoutMs);

 private:
  struct Header;
  SharedSection(int fd, uint8_t* base, size_t mapped, size_t size, Origin origin,
                std::string shmName);
  Header* header() const;

  int fd_;
  uint8_t* base_;  // the whole mapping: one header page, then the contents
  size_t mapped_;
  uint8_t* data_;
  size_t size_;
  Origin origin_;
  std::string shmName_;
};

// The system-wide name of a section in this runtime (exposed for tests and diagnostics).
std::string SharedSectionSystemName(const std::string& name);

}  // namespace plat
