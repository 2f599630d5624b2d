// Calls into the sibling libraries. Everything a library returns is copied while it is still
// loaded: its texts live in its own memory and are gone once it is unloaded.
#include "harbord/sibling_probes.h"

#include <cstdlib>
#include <cstring>

#include "harbord/log.h"
#include "harbord/sibling_probe_entries.h"
#include "noderuntime/dynamic_link_library.h"
#include "text/str.h"

namespace {

// decodeToWide first sizes the result, then fills a buffer that includes the terminator, which is
// then cut off. A two-unit name reports 3, fills 3 and keeps 2. A report of 1 or less yields empty
// text.
std::u16string PackedToWide(const std::string& packed) {
  UnicodeStr text(packed.c_str(), 1);
  const int units = text.decodeToWide(nullptr, 0);  // units + 1
  if (units <= 1) return std::u16string();
  std::u16string wide(static_cast<size_t>(units), u'\0');
  text.decodeToWide(wide.data(), units);
  wide.resize(static_cast<size_t>(units - 1));
  return wide;
}

// Decoded in place to the local code page; no text gives an empty string.
std::string PackedToLocal(const std::string& packed) {
  UnicodeStr text(packed.c_str(), 1);
  text.decodeToLocal();
  return text.text() ? text.text() : "";
}

}  // namespace

// A slash is added so that LibraryName can simply concatenate: /opt/x gives /opt/x/wbprobe.dll. An
// empty directory stays empty, and the bare name is loaded.
SiblingProbes::SiblingProbes(std::string directory) : directory_(std::move(directory)) {
  if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
}

SiblingProbes::~SiblingProbes() = default;

std::string SiblingProbes::LibraryName(const char* name) const {
  return directory_ + name;
}

std::vector<std::string> SiblingProbes::ProfileNames(int kind) const {
  std::vector<std::string> names;
  // The library stays loaded only for this call's scope, so the names are copied into strings
  // before it returns.
  DynamicLinkLibrary library(LibraryName(kProfileLibrary).c_str());
  auto entry = reinterpret_cast<GetCIMProfileAsServiceEntry>(library.Symbol(kProfileEntry));
  if (!entry) return names;
  uint32_t count = 0;
  char** array = entry(&count, kind);
  if (!array) return names;
  if (count > kMaxProfileNames) {
    LogPrint("\nListAvailableServices.%u profile names of kind %d; the first %u are taken.", count,
             kind, kMaxProfileNames);
    count = kMaxProfileNames;
  }
  // Null entries are skipped, so fewer names than count may come back. Each copy stops at a zero
  // or at kMaxProfileNameLength bytes.
  for (uint32_t i = 0; i < count; ++i) {
    if (!array[i]) continue;
    names.emplace_back(array[i], strnlen(array[i], kMaxProfileNameLength));
  }
  // Only the array is freed; the texts in it stay the library's.
  std::free(array);
  return names;
}

std::vector<uint8_t> SiblingProbes::CheckCimClasses(
    const std::string& packedNameSpace, const std::vector<std::string>& packedClassNames) const {
  // Zeroed first, so a missing library or entry, or an empty list, still gives one zero byte per
  // name. The entry is never called with no names.
  std::vector<uint8_t> results(packedClassNames.size(), 0);
  DynamicLinkLibrary library(LibraryName(kProfileLibrary).c_str());
  auto entry = reinterpret_cast<CheckCIMClassesEntry>(library.Symbol(kCimCheckEntry));
  if (!entry || results.empty()) return results;
  const std::u16string nameSpace = PackedToWide(packedNameSpace);
  std::vector<std::u16string> wide;
  wide.reserve(packedClassNames.size());
  for (const std::string& name : packedClassNames) wide.push_back(PackedToWide(name));
  std::vector<const char16_t*> pointers;
  // The pointers are taken only once wide is complete, since growing it could move short strings
  // and leave earlier c_str pointers dangling.
  for (const std::u16string& name : wide) pointers.push_back(name.c_str());
  entry(nameSpace.c_str(), static_cast<uint32_t>(pointers.size()), pointers.data(), results.data());
  return results;
}

std::vector<uint8_t> SiblingProbes::CheckDmiClasses(
    const std::vector<std::string>& packedClassNames) const {
  std::vector<uint8_t> results(packedClassNames.size(), 0);
  DynamicLinkLibrary library(LibraryName(kDmiLibrary).c_str());
  auto entry = reinterpret_cast<CheckDMIClassesEntry>(library.Symbol(kDmiCheckEntry));
  if (!entry || results.empty()) return results;
  std::vector<std::string> local;
  local.reserve(packedClassNames.size());
  for (const std::string& name : packedClassNames) local.push_back(PackedToLocal(name));
  std::vector<const char*> pointers;
  for (const std::string& name : local) pointers.push_back(name.c_str());
  entry(static_cast<uint32_t>(pointers.size()), pointers.data(), results.data());
  return results;
}
