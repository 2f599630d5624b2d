// Gives the text tests a configuration directory and a runtime directory of their own before
// anything reads them, so that neither the machine's settings nor other runs leak in. A child
// that a test starts with its own directories keeps them.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

std::string FreshDir(const char* what) {
  std::string tmpl =
      std::filesystem::temp_directory_path().string() + "/text_test_" + what + "_XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

struct HermeticEnvironment {
  std::string made[2];
  HermeticEnvironment() {
    const char* names[2] = {"QOR_CONFIG_DIR", "QOR_RUNTIME_DIR"};
    for (int i = 0; i < 2; ++i) {
      if (getenv(names[i]) != nullptr) continue;
      made[i] = FreshDir(i == 0 ? "config" : "runtime");
      if (!made[i].empty()) setenv(names[i], made[i].c_str(), 1);
    }
  }
  ~HermeticEnvironment() {
    std::error_code ignored;
    for (const std::string& dir : made) {
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  }
};

const HermeticEnvironment environment;

}  // namespace
