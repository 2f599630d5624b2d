// A fresh QOR_CONFIG_DIR for a test program, made once, before anything reads the setting, and
// removed at exit, so that tests of the stand-ins never touch a real configuration.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testing_support {

// Call from a static initializer.
inline const std::string& FreshConfigDir() {
  static const std::string* dir = [] {
    char pattern[] = "/tmp/qor-config-test-XXXXXX";
    if (!mkdtemp(pattern)) return new std::string();
    setenv("QOR_CONFIG_DIR", pattern, 1);
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(FreshConfigDir(), ignored);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

}  // namespace testing_support
