// A fresh QOR_RUNTIME_DIR for the test process (and the children it starts), made once and
// removed at exit, so tests running side by side never meet each other's live objects.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testing_support {

// Call from a static initializer, before anything reads the runtime directory.
inline const std::string& FreshRuntimeDir() {
  // Never destroyed: the removal at exit runs after static objects are gone.
  static const std::string* dir = [] {
    char pattern[] = "/tmp/qor-test-XXXXXX";
    if (!mkdtemp(pattern)) return new std::string();
    setenv("QOR_RUNTIME_DIR", pattern, 1);
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(FreshRuntimeDir(), ignored);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

// Another fresh directory, for a child that must live in a runtime of its own; the caller
// removes it.
inline std::string MakeTempDir() {
  char pattern[] = "/tmp/qor-test-XXXXXX";
  return mkdtemp(pattern) ? std::string(pattern) : std::string();
}

}  // namespace testing_support
