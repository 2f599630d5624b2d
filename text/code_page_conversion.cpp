// The two conversions and the choice, on every call, between the tables and the system.
#include "text/code_page_conversion.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "text/cp_tables.h"
#include "text/packed_unicode.h"

namespace {

// Code pages that the system converts even when a table file exists.
constexpr uint32_t kSystemConverted[] = {1381};

struct LocalCodePage {
  uint32_t ansi = plat::AnsiCodePage();  // what the system converts with
  cp_tables tables{0};
  std::mutex loadLock;  // conversions may come from several threads at once

  // True when the tables convert this time.
  bool UseTables() {
    for (uint32_t cp : kSystemConverted) {
      if (tables.codePage() == cp) return false;
    }
    std::lock_guard<std::mutex> lock(loadLock);
    return tables.load() == 1;
  }
};

LocalCodePage& Local() {
  static LocalCodePage local;
  return local;
}

// Collects output for a caller's buffer: whole characters while they fit, then only counts.
class Output {
 public:
  Output(char* dest, int destSize) : dest_(dest), room_(dest && destSize > 0 ? destSize : 0) {}

  void Put(const void* bytes, size_t n) {
    if (!full_ && written_ + n <= room_) {
      std::memcpy(dest_ + written_, bytes, n);
      written_ += n;
    } else {
      full_ = true;
    }
    size_ += n;
  }

  // Terminates what was written when there is room; returns the size of the whole result.
  int Finish() {
    if (written_ < room_) dest_[written_] = 0;
    return static_cast<int>(size_ + 1);
  }

 private:
  char* dest_;
  size_t room_;
  size_t written_ = 0;
  size_t size_ = 0;
  bool full_ = false;
};

void PutPacked(Output& out, char16_t unit) {
  unsigned char bytes[kMaxPackedUnitBytes];
  out.Put(bytes, PackUnit(unit, bytes));
}

// The next local character at p: its unit, or 0 when it has no mapping; *length is how many
// bytes it takes (1 for a lead byte cut short by the NUL, which has no mapping).
char16_t NextLocalChar(LocalCodePage& local, bool tables, const unsigned char* p, size_t* length) {
  if (tables) {
    bool twoBytes = false;
    uint16_t unit = local.tables.toUnicode(p, &twoBytes);
    if (twoBytes && p[1] == 0) {
      *length = 1;
      return 0;
    }
    *length = twoBytes ? 2 : 1;
    return unit == cp_tables::kUnmapped ? 0 : unit;
  }
  bool lead = plat::IsLeadByte(local.ansi, p[0]);
  if (lead && p[1] == 0) {
    *length = 1;
    return 0;
  }
  *length = lead ? 2 : 1;
  char16_t unit = 0;
  return plat::LocalCharToWide(local.ansi, p, *length, &unit) ? unit : 0;
}

}  // namespace

int localToPacked(const char* source, char* dest, int destSize, char defaultChar,
                  int* usedDefault) {
  LocalCodePage& local = Local();
  bool tables = local.UseTables();
  Output out(dest, destSize);
  bool defaulted = false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source ? source : "");
  while (*p != 0) {
    size_t length = 1;
    char16_t unit = NextLocalChar(local, tables, p, &length);
    if (unit == 0) {
      unit = static_cast<unsigned char>(defaultChar);
      defaulted = true;
    }
    if (unit != 0) PutPacked(out, unit);
    p += length;
  }
  if (usedDefault) *usedDefault = defaulted ? 1 : 0;
  return out.Finish();
}

int packedToLocal(const char* source, char* dest, int destSize, char defaultChar,
                  int* usedDefault) {
  LocalCodePage& local = Local();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source ? source : "");
  std::u16string units;
  bool defaulted = false;
  char16_t unit;
  while (size_t used = UnpackUnit(p, &unit)) {
    p += used;
    if (unit != 0) units.push_back(unit);
  }
  // A unit cut short by the NUL has no mapping either.
  if (*p != 0) {
    units.push_back(static_cast<unsigned char>(defaultChar));
    defaulted = true;
  }

  Output out(dest, destSize);
  if (local.UseTables()) {
    for (char16_t c : units) {
      uint16_t code = local.tables.fromUnicode(c);
      if (code == cp_tables::kUnmapped || code == 0) {
        out.Put(&defaultChar, 1);
        defaulted = true;
      } else if (code < 0x100) {
        unsigned char byte = static_cast<unsigned char>(code);
        out.Put(&byte, 1);
      } else {
        unsigned char pair[2] = {static_cast<unsigned char>(code >> 8),
                                 static_cast<unsigned char>(code)};
        out.Put(pair, 2);
      }
    }
  } else {
    bool systemDefaulted = false;
    size_t written = 0;
    size_t needed = plat::WideToLocal(local.ansi, units.data(), units.size(), dest,
                                      dest && destSize > 0 ? destSize : 0, defaultChar,
                                      &systemDefaulted, &written);
    if (dest && written < static_cast<size_t>(destSize > 0 ? destSize : 0)) dest[written] = 0;
    if (usedDefault) *usedDefault = defaulted || systemDefaulted ? 1 : 0;
    return static_cast<int>(needed + 1);
  }
  if (usedDefault) *usedDefault = defaulted ? 1 : 0;
  return out.Finish();
}

std::string wideToLocal(const char16_t* text, char defaultChar) {
  if (text == nullptr) return std::string();
  uint32_t ansi = Local().ansi;
  size_t length = std::char_traits<char16_t>::length(text);
  std::string out(plat::WideToLocal(ansi, text, length, nullptr, 0, defaultChar, nullptr), '\0');
  plat::WideToLocal(ansi, text, length, out.data(), out.size(), defaultChar, nullptr);
  return out;
}
