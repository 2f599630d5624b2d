// The 193-byte service configuration record and its flags written as names.
#include "stores/service_record.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/parse_number.h"

namespace {

// Pairs one flag bit with the name used both to parse and to print it.
struct FlagName {
  uint32_t bit;
  const char* name;
};

// The table order is the print order, so FormatServiceFlags writes "ADOPT|AUTOSTART" for 0x101
// whatever order the bits were named in.
constexpr FlagName kFlagNames[] = {
    {SVC_ADOPT, "ADOPT"},         {SVC_PRELOADED, "PRELOADED"}, {SVC_MINIMIZED, "MINIMIZED"},
    {SVC_NOLIST, "NOLIST"},       {SVC_HIDDEN, "HIDDEN"},       {SVC_BUILTIN, "BUILTIN"},
    {SVC_AUTOSTART, "AUTOSTART"},
};

bool ParseFlagWord(const std::string& word, uint32_t* bits) {
  const char* name = word.c_str();
  // The prefix is dropped in any case, so "svc_adopt" is matched as "adopt", which gives 0x001.
  if (strncasecmp(name, "SVC_", 4) == 0) name += 4;
  for (const FlagName& f : kFlagNames) {
    if (strcasecmp(name, f.name) == 0) {
      *bits = f.bit;
      return true;
    }
  }
  // A word that names no flag is read as a number from the full word, so any bit pattern such as
  // "0x200" gets through; a bare "SVC_" leaves an empty name, matches nothing and goes to the
  // number parse.
  return plat::ParseU32(word.c_str(), bits);
}

}  // namespace

ServiceRecord::ServiceRecord() {
  memset(block_, 0, sizeof block_);
}

ServiceRecord::~ServiceRecord() = default;

ServiceRecord ServiceRecord::FromBytes(const void* bytes, size_t length) {
  ServiceRecord record;
  // At most kSize bytes are copied; the rest keep the constructor's zeros, and a null source
  // leaves an all-zero record.
  if (bytes) memcpy(record.block_, bytes, length < kSize ? length : kSize);
  return record;
}

uint32_t ServiceRecord::flags() const {
  // Four little-endian bytes at 173..176: 04 01 00 00 reads as 0x104.
  return plat::LoadLe32(block_ + kFlagsOffset);
}

void ServiceRecord::setFlags(uint32_t flags) {
  plat::StoreLe32(block_ + kFlagsOffset, flags);
}

std::string ServiceRecord::Text(size_t offset, size_t width) const {
  const char* field = reinterpret_cast<const char*>(block_ + offset);
  // strnlen stops at the field's width, so a field with no NUL is not read on into the next field.
  return std::string(field, strnlen(field, width));
}

bool ServiceRecord::SetText(size_t offset, size_t width, const std::string& text) {
  // The checks come before any change, so a refused text leaves the old field intact; a text of
  // width-1 bytes is the longest that keeps its NUL.
  if (text.size() >= width || text.find('\0') != std::string::npos) return false;
  // Zeroing the whole width first clears the tail that a longer earlier text left behind.
  memset(block_ + offset, 0, width);
  memcpy(block_ + offset, text.data(), text.size());
  return true;
}

bool ParseServiceFlags(const std::string& text, uint32_t* flags) {
  if (!flags) return false;
  uint32_t result = 0;
  size_t i = 0;
  const char* separators = ",|+ \t";
  // Runs of separators are skipped, so empty or separator-only text ends the loop at once and
  // yields 0.
  while (i < text.size()) {
    size_t start = text.find_first_not_of(separators, i);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    uint32_t bits = 0;
    // One bad word fails the whole parse before *flags is written, so the caller's value stays as
    // it was.
    if (!ParseFlagWord(text.substr(start, end - start), &bits)) return false;
    result |= bits;
    i = end;
  }
  *flags = result;
  return true;
}

std::string FormatServiceFlags(uint32_t flags) {
  std::string text;
  for (const FlagName& f : kFlagNames) {
    if (!(flags & f.bit)) continue;
    if (!text.empty()) text += '|';
    text += f.name;
    // Each named bit is cleared here so that only unnamed bits remain for the hex tail.
    flags &= ~f.bit;
  }
  // Example: 0x80000002 prints "PRELOADED", leaving 0x80000000, which gives
  // "PRELOADED|0x80000000"; 0 leaves the text empty and prints "0".
  if (flags != 0 || text.empty()) {
    char number[16];
    snprintf(number, sizeof number, "0x%X", flags);
    if (!text.empty()) text += '|';
    text += flags == 0 ? "0" : number;
  }
  return text;
}
