// Generated keys: tick count plus counter, stepped down by 0x76DABED9 past taken keys.
#include "stores/generated_key.h"

#include <atomic>

#include "platform/process_info.h"
#include "stores/bag_format.h"

namespace bag {
namespace {

constexpr uint32_t kKeyStep = 0x76DABED9;

std::atomic<uint32_t> gKeyCounter{0};
std::atomic<TickSource> gTickSource{&plat::TickCount};

}  // namespace

uint32_t GenerateKey(const std::function<bool(uint32_t key)>& taken) {
  uint32_t key = gTickSource.load()() + gKeyCounter++;
  while (key == kNoKey || key == 0 || taken(key)) {
    key -= kKeyStep;
    ++gKeyCounter;
  }
  return key;
}

TickSource SetTickSource(TickSource source) {
  return gTickSource.exchange(source ? source : &plat::TickCount);
}

}  // namespace bag
