// The property-file parser and writer, and the hashed store behind them.
#include "text/properties.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// What a \u escape that cannot stand for a unit of the value becomes.
constexpr char16_t kReplacementUnit = 0xFFFD;

bool IsBlank(int ch) {
  return ch == ' ' || ch == '\t';
}
bool IsLineEnd(int ch) {
  return ch == '\n' || ch == '\r' || ch == -1;
}

int HexDigit(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

char16_t* ToHeap(const std::u16string& s) {
  char16_t* out = new char16_t[s.size() + 1];
  std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
  out[s.size()] = 0;
  return out;
}

bool SameKey(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Reads one value into `value`, starting at ch; returns the byte that ended it (LF, CR or -1).
int ReadValue(prop_stream& in, int ch, std::u16string& value) {
  while (!IsLineEnd(ch)) {
    if (ch != '\\') {
      value.push_back(static_cast<char16_t>(ch));
      ch = in.readChar();
      continue;
    }
    int e = in.readChar();
    switch (e) {
      case -1:  // a backslash as the last byte of the input stands for nothing
        return -1;
      case '\r':
        ch = in.readChar();
        if (ch != '\n' && !IsBlank(ch)) continue;  // that byte is the next value byte
        [[fallthrough]];
      case '\n':
        do ch = in.readChar();
        while (IsBlank(ch));
        continue;
      case 't':
        value.push_back(u'\t');
        break;
      case 'n':
        value.push_back(u'\n');
        break;
      case 'r':
        value.push_back(u'\r');
        break;
      case 'u': {
        do ch = in.readChar();
        while (ch == 'u');
        // Up to four digits; a byte that is not one ends the escape early and is read again
        // as an ordinary value byte, so a broken escape keeps what follows it.
        unsigned unit = 0;
        int digits = 0;
        for (; digits < 4; ++digits, ch = in.readChar()) {
          int d = HexDigit(ch);
          if (d < 0) break;
          unit = unit << 4 | static_cast<unsigned>(d);
        }
        // Values end at a zero unit, so a short escape or one that spells zero stands for the
        // replacement character: a Windows path such as C:\users must not lose what follows.
        if (digits < 4 || unit == 0) unit = kReplacementUnit;
        value.push_back(static_cast<char16_t>(unit));
        continue;
      }
      default:
        value.push_back(static_cast<char16_t>(e));
        break;
    }
    ch = in.readChar();
  }
  return ch;
}

void WriteUnits(prop_stream& out, const char16_t* s) {
  for (; *s != 0; ++s) out.writeChar(*s);
}

// The letter that follows the backslash for the characters with a short escape, else 0.
char ShortEscape(char16_t c) {
  switch (c) {
    case u'\\':
      return '\\';
    case u'\t':
      return 't';
    case u'\n':
      return 'n';
    case u'\r':
      return 'r';
    default:
      return 0;
  }
}

void WriteEscapedValue(prop_stream& out, const char16_t* s) {
  static const char kHex[] = "0123456789ABCDEF";
  // The reader skips blanks after the separator, so a value's leading space would be lost;
  // escaped it reads back. (A leading TAB is escaped as any TAB is.)
  if (*s == u' ') {
    out.writeChar('\\'), out.writeChar(' ');
    ++s;
  }
  for (; *s != 0; ++s) {
    char16_t c = *s;
    if (char letter = ShortEscape(c)) {
      out.writeChar('\\'), out.writeChar(letter);
    } else if (c < 0x20 || c > 0x7E) {
      out.writeChar('\\'), out.writeChar('u');
      for (int shift = 12; shift >= 0; shift -= 4) out.writeChar(kHex[(c >> shift) & 0xF]);
    } else {
      out.writeChar(c);
    }
  }
}

// Units of a listing line: the value cut to 40 units and "..." when it is longer.
constexpr size_t kListValueMax = 40;
const char kListHeader[] = "-- listing properties --\n";
constexpr int kListHeaderLength = sizeof(kListHeader) - 1;

void PutUtf8(FILE* file, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned c = s[i];
    if (c < 0x80) {
      std::fputc(static_cast<int>(c), file);
    } else if (c < 0x800) {
      std::fputc(0xC0 | c >> 6, file), std::fputc(0x80 | (c & 0x3F), file);
    } else {
      std::fputc(0xE0 | c >> 12, file), std::fputc(0x80 | (c >> 6 & 0x3F), file);
      std::fputc(0x80 | (c & 0x3F), file);
    }
  }
}

}  // namespace

size_t WideLength(const char16_t* s) {
  return std::char_traits<char16_t>::length(s);
}

char16_t* WideCopy(const char16_t* s) {
  size_t n = WideLength(s);
  char16_t* out = new char16_t[n + 1];
  std::memcpy(out, s, (n + 1) * sizeof(char16_t));
  return out;
}

Properties::Properties() : Properties(nullptr) {}

Properties::Properties(Properties* defaults)
    : buckets_(new PropertyEntry*[kBucketCount]()), defaults_(defaults) {}

Properties::~Properties() {
  for (int b = 0; b < kBucketCount; ++b) {
    for (PropertyEntry* e = buckets_[b]; e != nullptr;) {
      PropertyEntry* next = e->next;
      delete[] e->key;
      delete[] e->value;
      delete e;
      e = next;
    }
  }
  delete[] buckets_;
  defaults_ = nullptr;
}

int Properties::hashKey(const char16_t* key) {
  int32_t h = -1;
  for (; *key != 0; ++key) {
    // The left shift is done unsigned: it wraps by design.
    int32_t left = static_cast<int32_t>(static_cast<uint32_t>(h) << 3);
    h = ((h >> 13) | left) ^ static_cast<int32_t>(*key) ^ 0x1F;
  }
  return h & 0xFF;
}

int Properties::load(prop_stream& in) {
  std::u16string key, value;
  key.reserve(80);
  value.reserve(80);
  int ch = in.readChar();
  for (;;) {
    while (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') ch = in.readChar();
    if (ch == -1) return 1;
    if (ch == '#' || ch == '!') {
      while (!IsLineEnd(ch = in.readChar())) {
      }
      continue;
    }
    key.clear();
    value.clear();
    while (ch != '=' && ch != ':' && !IsBlank(ch) && !IsLineEnd(ch)) {
      key.push_back(static_cast<char16_t>(ch));
      ch = in.readChar();
    }
    while (IsBlank(ch)) ch = in.readChar();
    if (ch == '=' || ch == ':') ch = in.readChar();
    while (IsBlank(ch)) ch = in.readChar();
    ch = ReadValue(in, ch, value);
    put(ToHeap(key), ToHeap(value));
  }
}

int Properties::loadFile(FILE* file) {
  file_prop_stream in(file);
  return load(in);
}

int Properties::loadBuffer(const void* bytes, size_t size) {
  buf_prop_stream in(static_cast<const unsigned char*>(bytes), size);
  return load(in);
}

PropertyEntry* Properties::find(const char16_t* key) const {
  for (PropertyEntry* e = buckets_[hashKey(key)]; e != nullptr; e = e->next) {
    if (SameKey(e->key, key)) return e;
  }
  return nullptr;
}

const char16_t* Properties::lookup(const char16_t* key) const {
  if (key == nullptr) return nullptr;
  for (const Properties* p = this; p != nullptr; p = p->defaults_) {
    if (PropertyEntry* e = p->find(key)) return e->value;
  }
  return nullptr;
}

void Properties::put(char16_t* key, char16_t* value) {
  if (key == nullptr || value == nullptr) {
    delete[] key;
    delete[] value;
    return;
  }
  PropertyEntry** link = &buckets_[hashKey(key)];
  for (; *link != nullptr; link = &(*link)->next) {
    if (SameKey((*link)->key, key)) {
      delete[](*link)->value;
      (*link)->value = value;
      delete[] key;
      return;
    }
  }
  *link = new PropertyEntry{key, value, nullptr};
  ++count_;
}

void Properties::setCopy(const char16_t* key, const char16_t* value) {
  if (key == nullptr || value == nullptr) return;
  put(WideCopy(key), WideCopy(value));
}

void Properties::remove(const char16_t* key) {
  if (key == nullptr) return;
  for (PropertyEntry** link = &buckets_[hashKey(key)]; *link != nullptr; link = &(*link)->next) {
    PropertyEntry* e = *link;
    if (SameKey(e->key, key)) {
      *link = e->next;
      delete[] e->key;
      delete[] e->value;
      delete e;
      --count_;
      return;
    }
  }
}

template <typename Visit>
void Properties::forEach(Visit visit) const {
  for (int b = 0; b < kBucketCount; ++b) {
    for (const PropertyEntry* e = buckets_[b]; e != nullptr; e = e->next) visit(*e);
  }
}

const char16_t** Properties::keyArray() const {
  const char16_t** keys = new const char16_t*[count_ + 1];
  int i = 0;
  forEach([&](const PropertyEntry& e) { keys[i++] = e.key; });
  keys[i] = nullptr;
  return keys;
}

int Properties::store(prop_stream& out, const char16_t* header) const {
  if (header != nullptr) {
    out.writeChar('#');
    WriteUnits(out, header);
    out.writeChar('\n');
  }
  forEach([&](const PropertyEntry& e) {
    // Keys go out as they are: the reader gives backslashes no meaning in keys.
    WriteUnits(out, e.key);
    out.writeChar('=');
    WriteEscapedValue(out, e.value);
    out.writeChar('\n');
  });
  return 1;
}

int Properties::storeFile(FILE* file, const char16_t* header) const {
  file_prop_stream out(file);
  return store(out, header);
}

int Properties::storeBuffer(void* bytes, size_t size, const char16_t* header) const {
  buf_prop_stream out(static_cast<unsigned char*>(bytes), size);
  return store(out, header);
}

void Properties::listFile(FILE* file) const {
  std::fputs(kListHeader, file);
  forEach([&](const PropertyEntry& e) {
    PutUtf8(file, e.key, WideLength(e.key));
    std::fputc('=', file);
    size_t n = WideLength(e.value);
    if (n > kListValueMax) {
      PutUtf8(file, e.value, kListValueMax);
      std::fputs("...", file);
    } else {
      PutUtf8(file, e.value, n);
    }
    std::fputc('\n', file);
  });
}

int Properties::listBuffer(char16_t* buffer, int capacity) const {
  if (buffer == nullptr) capacity = 0;
  int length = kListHeaderLength;
  if (capacity > kListHeaderLength) {
    for (int i = 0; i <= kListHeaderLength; ++i) buffer[i] = static_cast<char16_t>(kListHeader[i]);
  }
  forEach([&](const PropertyEntry& e) {
    size_t keyLength = WideLength(e.key);
    size_t valueLength = WideLength(e.value);
    bool cut = valueLength > kListValueMax;
    // The estimate for a cut line counts one unit more than it writes; it only has to be
    // enough, the text and its NUL must fit below capacity.
    long long lineLength = static_cast<long long>(keyLength) +
                           (cut ? kListValueMax + 6 : static_cast<long long>(valueLength) + 2);
    if (length + lineLength >= capacity) {
      length += static_cast<int>(lineLength);
      return;
    }
    char16_t* out = buffer + length;
    auto put = [&](const char16_t* s, size_t n) {
      std::memcpy(out, s, n * sizeof(char16_t));
      out += n;
    };
    put(e.key, keyLength);
    *out++ = u'=';
    put(e.value, cut ? kListValueMax : valueLength);
    if (cut) put(u"...", 3);
    *out++ = u'\n';
    *out = 0;
    length += static_cast<int>(out - (buffer + length));
  });
  return length;
}
