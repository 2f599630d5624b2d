// Helpers of the bus tests: a node inbox that records what the bus hands it, and a message
// pump that dispatches the calling thread's queue until a condition holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/process_info.h"
#include "platform/sync.h"
#include "qoripc/qoripc.h"

namespace testing_support {

struct Inbox {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<uint32_t> ticks;      // elapsed ms of each tick
  std::vector<uint32_t> tickTimes;  // TickCount() at each tick
  std::vector<uint32_t> threads;    // thread of every call

  // The receive callback for CreateSvcNode, with the inbox as context.
  static int Receive(void* context, void* message, uint32_t param) {
    Inbox* inbox = static_cast<Inbox*>(context);
    inbox->threads.push_back(static_cast<uint32_t>(plat::CurrentThreadId()));
    if (!message) {
      inbox->ticks.push_back(param);
      inbox->tickTimes.push_back(plat::TickCount());
      return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(message);
    inbox->messages.emplace_back(bytes, bytes + param);
    FreeMessageBuffer(message);
    return 0;
  }
};

// Dispatches this thread's messages until done() or timeoutMs; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    if (!plat::WaitMessage(static_cast<uint32_t>(left.count()))) continue;
    plat::Message message;
    while (plat::PeekMessage(&message, true)) {
      if (message.message == plat::kMsgQuit) return done();
      plat::DispatchMessage(message);
    }
  }
  return true;
}

inline std::string StagedProgram(const char* name) {
  return std::string(QOR_STAGE_DIR) + "/bin/" + name;
}

inline std::string TestProgram(const char* name) {
  return std::string(QOR_TEST_BIN_DIR) + "/" + name;
}

}  // namespace testing_support
