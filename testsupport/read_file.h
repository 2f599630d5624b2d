// A whole file as text, for tests that check what a program wrote.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

// Empty when the file cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_support
