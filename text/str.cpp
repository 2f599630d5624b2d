// Str's growth rules and UnicodeStr's conversions.
#include "text/str.h"

#include <cstring>

#include "text/code_page_conversion.h"
#include "text/packed_unicode.h"

namespace {

// Fill character passed to every conversion for characters the target form cannot represent.
constexpr char kDefaultChar = '*';

// Null counts as length 0, so callers can pass a null text without checking it first.
int Length(const char* s) {
  return s ? static_cast<int>(std::strlen(s)) : 0;
}

}  // namespace

// Always allocates, even for null or empty text: Str(nullptr) holds "" with capacity 1.
Str::Str(const char* text) {
  int n = Length(text);
  char* copy = new char[n + 1];
  if (n) std::memcpy(copy, text, n);
  copy[n] = 0;
  replace(copy, n + 1);
}

Str::~Str() {
  delete[] text_;
}

int Str::length() const {
  return Length(text_);
}

void Str::replace(char* text, int capacity) {
  // Passing the current buffer back keeps it. Any other buffer, or null, frees the old one first.
  if (text != text_) delete[] text_;
  text_ = text;
  capacity_ = text ? capacity : 0;
}

Str& Str::assign(const char* s) {
  if (s == nullptr) s = "";
  int n = Length(s);
  int need = n + 1;
  // Example: with capacity 16, "abc" needs 4 and 16 > 8, so it reallocates to 4 * 3 / 2 = 6.
  // "abcdefg" needs 8, and 16 is not more than 16, so the buffer is kept.
  if (capacity_ < need || capacity_ > 2 * need) {
    int size = need * 3 / 2;
    char* fresh = new char[size];
    std::memcpy(fresh, s, need);  // before the old text goes: s may point into it
    replace(fresh, size);
  } else {
    // memmove rather than memcpy, because s may point into text_ itself.
    std::memmove(text_, s, need);
  }
  return *this;
}

Str& Str::append(const char* s) {
  if (s == nullptr) s = "";
  // With no text yet, old is 0 and capacity_ is 0, so the first append always takes the growth
  // branch.
  int old = length();
  int n = Length(s);
  int need = old + n + 1;
  if (capacity_ < need) {
    int size = need * 3 / 2;
    char* fresh = new char[size];
    if (old) std::memcpy(fresh, text_, old);
    std::memcpy(fresh + old, s, n);  // s may be our own text, still alive here
    fresh[old + n] = 0;
    replace(fresh, size);
  } else {
    std::memmove(text_ + old, s, n);
    text_[old + n] = 0;
  }
  return *this;
}

UnicodeStr::UnicodeStr(const char* text, int isPacked) : Str(text) {
  if (!isPacked) encodeFromLocal();
}

UnicodeStr::~UnicodeStr() = default;

namespace {

using Conversion = int (*)(const char*, char*, int, char, int*);

// Works in two passes. The first call has no output buffer and only measures; the second fills a
// buffer of exactly that size. If the measured size is 0 or less, result is left untouched and 0
// is returned.
int Convert(const char* source, Conversion convert, char*& result) {
  int size = convert(source ? source : "", nullptr, 0, kDefaultChar, nullptr);
  if (size <= 0) return 0;
  result = new char[size];
  convert(source ? source : "", result, size, kDefaultChar, nullptr);
  return size;
}

}  // namespace

int UnicodeStr::encodeFromLocal() {
  char* converted = nullptr;
  int size = Convert(text(), localToPacked, converted);
  // On failure the text and capacity stay as they were.
  if (size == 0) return 0;
  replace(converted, size);
  return 1;
}

int UnicodeStr::decodeToLocal() {
  char* converted = nullptr;
  int size = Convert(text(), packedToLocal, converted);
  if (size == 0) return 0;
  replace(converted, size);
  return 1;
}

int UnicodeStr::decodeToWide(char16_t* out, int count) const {
  // A null out turns the call into a pure measurement.
  if (out == nullptr) count = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text() ? text() : "");
  int written = 0;
  char16_t unit;
  // The loop ends only when UnpackUnit consumes nothing. Zero units inside the text are skipped,
  // not copied.
  while (size_t used = UnpackUnit(p, &unit)) {
    p += used;
    if (unit == 0) continue;
    if (written < count) out[written] = unit;
    // Units beyond count are still counted, so the result is the full size even when out is too
    // small.
    ++written;
  }
  if (written < count) out[written] = 0;
  // Example: packed "abc" yields 3 units, so this returns 4 whether count is 0, 2 or 4.
  return written + 1;
}
