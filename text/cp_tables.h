// cp_tables: the conversion tables of one code page, read from the table file CP<n>.UNI beside
// the program into a named shared section, so that the computer reads each file once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat {
class SharedSection;
}

class cp_tables {
 public:
  static constexpr uint16_t kUnmapped = 0xFFFF;
  // Reserve of the shared section; a table file must not be larger.
  static constexpr size_t kSectionSize = 0x40000;

  // Tables of code page n after the mapping rule; n = 0 stands for the system's ANSI code
  // page. The file is looked for in the running program's directory.
  explicit cp_tables(uint32_t n);
  // The same, looking in directory (tests use the build's own tables this way).
  cp_tables(uint32_t n, std::string directory);
  virtual ~cp_tables();
  cp_tables(const cp_tables&) = delete;
  cp_tables& operator=(const cp_tables&) = delete;

  // The code page whose file serves n, given the system's ANSI code page.
  static uint32_t MapCodePage(uint32_t n, uint32_t ansiCodePage);

  // 1 when the tables are available (loaded now or before), else 0. A file that is missing,
  // too large or inconsistent is never used.
  int load();
  bool loaded() const { return view_ != nullptr; }
  uint32_t codePage() const { return codePage_; }
  // "CP<codePage>.UNI".
  std::string fileName() const;

  // The unit of the local character at p (NUL-terminated text): two bytes when p[0] is a
  // lead byte, else one. kUnmapped when it has none. Never reads beyond p[1], and reads p[1]
  // only for a lead byte.
  uint16_t toUnicode(const unsigned char* p, bool* twoBytes) const;
  // The local character of unit c: below 0x100 one byte, else two, high byte first.
  uint16_t fromUnicode(char16_t c) const;

 private:
  bool MapImage();
  bool WalkRows(uint32_t start, uint32_t bitmapOffset, const uint8_t** rows, int* rowCount);
  static uint16_t Lookup(const uint8_t* row, unsigned value);

  std::string directory_;
  std::unique_ptr<plat::SharedSection> section_;
  const uint8_t* view_ = nullptr;
  uint32_t imageSize_ = 0;
  const uint8_t* localRows_[256] = {};
  const uint8_t* unicodeRows_[256] = {};
  int localRowCount_ = 0;
  int unicodeRowCount_ = 0;
  uint32_t codePage_;
};
