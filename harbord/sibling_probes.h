// The sibling libraries wbprobe (profile names, CIM class checks) and mifprobe (DMI class
// checks): each loaded by name for one call and unloaded right after. A missing library or
// entry is normal and yields no names and zero result bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SiblingProbes {
 public:
  // The libraries are loaded by name (the program's directory first). A non-empty directory
  // is put in front of the names instead.
  explicit SiblingProbes(std::string directory = std::string());
  virtual ~SiblingProbes();

  // The profile names of a kind (0 or 1), copied out before the library goes.
  std::vector<std::string> ProfileNames(int kind) const;
  // The result bytes for class names in packed Unicode text, one per name.
  std::vector<uint8_t> CheckCimClasses(const std::string& packedNameSpace,
                                       const std::vector<std::string>& packedClassNames) const;
  std::vector<uint8_t> CheckDmiClasses(const std::vector<std::string>& packedClassNames) const;

  // A library is trusted code, but what it hands back is still bounded: at most this many
  // names, each cut at this many bytes.
  static constexpr uint32_t kMaxProfileNames = 4096;
  static constexpr size_t kMaxProfileNameLength = 4096;

 private:
  std::string LibraryName(const char* name) const;

  std::string directory_;
};
