// The stream framing of bus connections: lengths are checked before any buffer is sized
// from them, and every byte is copied once at most.
#include "qoripc/stream_framer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qoripc/frame.h"

namespace qoripc {

StreamFramer::~StreamFramer() {
  std::free(large_);
}

uint8_t* StreamFramer::Space(size_t* room) {
  if (large_) {
    *room = largeTotal_ - largeHave_;
    return large_ + largeHave_;
  }
  if (!stage_) {
    stage_.reset(new (std::nothrow) uint8_t[stagingBytes_]);
    if (!stage_) return nullptr;
    begin_ = have_ = 0;
  }
  if (begin_ > 0) {
    std::memmove(stage_.get(), stage_.get() + begin_, have_ - begin_);
    have_ -= begin_;
    begin_ = 0;
  }
  *room = stagingBytes_ - have_;
  return stage_.get() + have_;
}

void StreamFramer::Commit(size_t n) {
  if (large_) {
    largeHave_ += static_cast<uint32_t>(n);
  } else {
    have_ += n;
  }
}

StreamFramer::Cut StreamFramer::Next(uint8_t** message) {
  if (large_) {
    if (largeHave_ < largeTotal_) return Cut::kNeedMore;
    *message = large_;
    large_ = nullptr;
    largeTotal_ = largeHave_ = 0;
    return Cut::kMessage;
  }
  const size_t available = have_ - begin_;
  if (available < 4) return Cut::kNeedMore;
  const uint8_t* start = stage_.get() + begin_;
  const uint32_t total = FrameLength(start);
  if (!FrameLengthValid(total)) return Cut::kBroken;
  if (available >= total) {
    auto* whole = static_cast<uint8_t*>(std::malloc(total));
    if (!whole) return Cut::kBroken;
    std::memcpy(whole, start, total);
    begin_ += total;
    *message = whole;
    return Cut::kMessage;
  }
  if (total > stagingBytes_) {
    // Too large for the staging buffer: what came of it moves to a buffer of its own size,
    // which the next reads fill directly.
    large_ = static_cast<uint8_t*>(std::malloc(total));
    if (!large_) return Cut::kBroken;
    largeTotal_ = total;
    largeHave_ = static_cast<uint32_t>(available);
    std::memcpy(large_, start, available);
    begin_ = have_ = 0;
  }
  return Cut::kNeedMore;
}

void StreamFramer::Trim() {
  if (HoldsNothing()) {
    stage_.reset();
    begin_ = have_ = 0;
  }
}

}  // namespace qoripc
