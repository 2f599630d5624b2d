// A poll for conditions that another process makes true, for tests that cannot wait on an
// event of their own.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls until pred holds or timeoutMs passed; the result of the last check.
template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
