// The mirroring switch. Reads the property file with a minimal line reader until the shared
// properties parser is available to this folder.
#include "stores/mirror_switch.h"

#include <strings.h>

#include <fstream>
#include <string>

namespace {
constexpr char kPropertiesPath[] = "../data/QORServer.prop";
constexpr char kSwitchKey[] = "HA.enabled";
constexpr size_t kMaxValue = 255;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\f") - b + 1);
}
}  // namespace

bool MirroringEnabled() {
  std::ifstream in(kPropertiesPath);
  std::string line;
  std::string value;
  bool found = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos || Trim(line.substr(0, sep)) != kSwitchKey) continue;
    value = Trim(line.substr(sep + 1));  // the last definition wins
    found = true;
  }
  if (!found || value.size() > kMaxValue) return false;
  return strcasecmp(value.c_str(), "true") == 0;
}
