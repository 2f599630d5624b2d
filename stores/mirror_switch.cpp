// The mirroring switch, read with the system's properties parser.
#include "stores/mirror_switch.h"

#include <cstdio>
#include <memory>

#include "text/properties.h"

namespace {
constexpr char kPropertiesPath[] = "../data/QORServer.prop";
constexpr char16_t kSwitchKey[] = u"HA.enabled";
// The value is looked at as a narrow string of at most this many characters.
constexpr size_t kMaxValue = 255;
}  // namespace

bool MirroringEnabled() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(kPropertiesPath, "rb"), &std::fclose);
  if (!file) return false;
  Properties properties;
  properties.loadFile(file.get());
  const char16_t* value = properties.lookup(kSwitchKey);
  if (!value) return false;
  static constexpr char kTrue[] = "true";
  size_t i = 0;
  for (; i < kMaxValue && value[i]; ++i) {
    const char16_t c = value[i];
    if (i >= sizeof kTrue - 1) return false;
    const char16_t lower = c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c;
    if (lower != static_cast<char16_t>(kTrue[i])) return false;
  }
  return i == sizeof kTrue - 1;
}
