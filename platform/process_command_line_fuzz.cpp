// Fuzz target for the command-line dialect: any line either fails to split or splits into words
// that the rebuild writes back as a line splitting into the same words; any vector of words
// (cut from the input at NUL bytes) comes back from the rebuild unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_command_line.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> words;
  if (plat::SplitCommandLine(input.c_str(), &words)) {
    Check(!words.empty() && !words[0].empty());
    std::vector<std::string> again;
    Check(plat::SplitCommandLine(plat::JoinCommandLine(words).c_str(), &again));
    Check(again == words);
  }

  std::vector<std::string> vector;
  size_t start = 0;
  for (;;) {
    size_t nul = input.find('\0', start);
    vector.push_back(input.substr(start, nul == std::string::npos ? nul : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  // A program name must be there, and can hold no quote where it needs quotes.
  const std::string& program = vector[0];
  const bool needsQuotes = program.empty() || program[0] == '"' ||
                           plat::IsCommandLineSpace(program[0]) ||
                           program.find(' ') != std::string::npos;
  if (!program.empty() && !(needsQuotes && program.find('"') != std::string::npos)) {
    std::vector<std::string> back;
    Check(plat::SplitCommandLine(plat::JoinCommandLine(vector).c_str(), &back));
    Check(back == vector);
  }
  return 0;
}
