// A scratch copy of the staged installation tree for tests that run the real programs, and
// a poll for conditions that another process makes true.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/fresh_runtime_dir.h"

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

// A copy of the staged tree (bin/, data/, log/ ...) in a fresh directory, removed with it.
class ScratchInstall {
 public:
  explicit ScratchInstall(const std::string& stage) : root_(MakeTempDir()) {
    std::error_code error;
    if (!root_.empty()) {
      std::filesystem::copy(stage, root_, std::filesystem::copy_options::recursive, error);
    }
    ok_ = !root_.empty() && !error;
  }
  ~ScratchInstall() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  ScratchInstall(const ScratchInstall&) = delete;
  ScratchInstall& operator=(const ScratchInstall&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  std::string Bin(const std::string& name) const { return root_ + "/bin/" + name; }
  std::string Data(const std::string& name) const { return root_ + "/data/" + name; }
  std::string LogFile(const std::string& name) const { return root_ + "/log/" + name; }

 private:
  std::string root_;
  bool ok_ = false;
};

}  // namespace testing_support
