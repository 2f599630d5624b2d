// Cuts a byte stream from another process into whole bus messages by their total length:
// the first code that reads a peer's bytes, so it trusts nothing and holds only what it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qoripc {

class StreamFramer {
 public:
  // Small messages are read in bulk into a staging buffer of this size; a larger one goes
  // straight into its own buffer once its length is known.
  static constexpr size_t kStagingBytes = 64 * 1024;

  // stagingBytes: the staging buffer's size (at least 4, the bytes of a length).
  explicit StreamFramer(size_t stagingBytes = kStagingBytes)
      : stagingBytes_(stagingBytes < 4 ? 4 : stagingBytes) {}
  ~StreamFramer();
  StreamFramer(const StreamFramer&) = delete;
  StreamFramer& operator=(const StreamFramer&) = delete;

  // Where the next read may put bytes, and how many (*room > 0). Null when out of memory.
  // Call only after Next has said kNeedMore.
  uint8_t* Space(size_t* room);
  // n bytes (at most the room) were put at Space().
  void Commit(size_t n);

  enum class Cut { kMessage, kNeedMore, kBroken };
  // kMessage: *message is the next whole message, a malloc'd buffer that now belongs to the
  // caller. kNeedMore: no whole message yet. kBroken: a length no message can have, or no
  // memory for one: nothing after it can be trusted, and the stream must be dropped.
  Cut Next(uint8_t** message);

  // True when no byte of an unfinished message is held.
  bool HoldsNothing() const { return !large_ && begin_ == have_; }
  // Gives the staging buffer back while nothing is held, so an idle connection costs little.
  void Trim();

 private:
  const size_t stagingBytes_;
  std::unique_ptr<uint8_t[]> stage_;
  size_t begin_ = 0;  // first byte not yet cut
  size_t have_ = 0;   // end of the bytes read
  uint8_t* large_ = nullptr;
  uint32_t largeTotal_ = 0;
  uint32_t largeHave_ = 0;
};

}  // namespace qoripc
