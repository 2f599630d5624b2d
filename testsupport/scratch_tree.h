// A scratch installation tree for end-to-end tests: a copy of the staged one in a fresh
// directory, so that a test's configuration, data and logs are its own.
#pragma once

#include <filesystem>
#include <string>

#include "testsupport/fresh_runtime_dir.h"

namespace testing_support {

// The new tree's root; empty when it could not be made. The caller removes it.
inline std::string CopyStagedTree() {
  const std::string root = MakeTempDir();
  if (root.empty()) return root;
  std::error_code error;
  std::filesystem::copy(QOR_STAGE_DIR, root, std::filesystem::copy_options::recursive, error);
  return error ? std::string() : root;
}

}  // namespace testing_support
