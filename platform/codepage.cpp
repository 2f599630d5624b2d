// The code page setting, and conversions through iconv with a converter kept per thread and
// direction, since opening one costs far more than converting a name.
#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/runtime.h"

namespace plat {
namespace {

// One direction of conversion for one code page, open for as long as the thread converts
// with that code page.
class Converter {
 public:
  Converter() = default;
  ~Converter() { Close(); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Ready for codePage in the given direction; false when iconv does not know it.
  bool Use(uint32_t codePage, bool toWide) {
    if (cd_ != invalid() && codePage_ == codePage) {
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return true;
    }
    Close();
    std::string name = "CP" + std::to_string(codePage);
    cd_ = toWide ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
    codePage_ = codePage;
    return cd_ != invalid();
  }

  // Converts all of in; false unless every input byte was consumed. *outLength is the
  // number of bytes produced; *incomplete tells that the input stopped inside a character.
  bool Convert(const void* in, size_t inLength, void* out, size_t outCapacity, size_t* outLength,
               bool* incomplete = nullptr) {
    char* src = static_cast<char*>(const_cast<void*>(in));
    char* dst = static_cast<char*>(out);
    size_t srcLeft = inLength, dstLeft = outCapacity;
    size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
    if (incomplete) *incomplete = r == static_cast<size_t>(-1) && errno == EINVAL;
    *outLength = outCapacity - dstLeft;
    return r != static_cast<size_t>(-1) && srcLeft == 0;
  }

 private:
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
  void Close() {
    if (cd_ != invalid()) iconv_close(cd_);
    cd_ = invalid();
  }
  iconv_t cd_ = invalid();
  uint32_t codePage_ = 0;
};

Converter& ToWide() {
  thread_local Converter converter;
  return converter;
}

Converter& FromWide() {
  thread_local Converter converter;
  return converter;
}

bool IsSurrogateHigh(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsSurrogateLow(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

uint32_t AnsiCodePageIn(const std::string& configDir) {
  std::string path = configDir + "/codepage";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return kDefaultAnsiCodePage;
  char line[32] = {};
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return kDefaultAnsiCodePage;
  char* end = nullptr;
  long value = std::strtol(line, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (end == line || (end && *end != 0) || value <= 0 || value > 65535) return kDefaultAnsiCodePage;
  return static_cast<uint32_t>(value);
}

uint32_t AnsiCodePage() {
  return AnsiCodePageIn(ConfigDir());
}

std::string IconvCodePageName(uint32_t codePage) {
  std::string name = "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open("UTF-16LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  iconv_close(cd);
  return name;
}

bool IsLeadByte(uint32_t codePage, unsigned char b) {
  // Remembered per thread for the last code page asked about: the answer is a property of
  // the code page and the question comes once per character.
  thread_local uint32_t known = 0;
  thread_local bool lead[256];
  if (known != codePage) {
    std::memset(lead, 0, sizeof lead);
    Converter& converter = ToWide();
    if (converter.Use(codePage, true)) {
      for (int i = 1; i < 256; ++i) {
        unsigned char byte = static_cast<unsigned char>(i);
        char16_t out[4];
        size_t produced;
        bool incomplete = false;
        converter.Use(codePage, true);
        converter.Convert(&byte, 1, out, sizeof out, &produced, &incomplete);
        lead[i] = incomplete;
      }
    }
    known = codePage;
  }
  return lead[b];
}

bool LocalCharToWide(uint32_t codePage, const unsigned char* bytes, size_t length, char16_t* out) {
  Converter& converter = ToWide();
  if (length == 0 || !converter.Use(codePage, true)) return false;
  char16_t units[4];
  size_t produced = 0;
  if (!converter.Convert(bytes, length, units, sizeof units, &produced)) return false;
  if (produced != sizeof(char16_t)) return false;
  *out = units[0];
  return true;
}

size_t WideToLocal(uint32_t codePage, const char16_t* text, size_t length, char* out,
                   size_t outSize, char defaultChar, bool* usedDefault, size_t* written) {
  if (usedDefault) *usedDefault = false;
  if (out == nullptr) outSize = 0;
  size_t put = 0;
  Converter& converter = FromWide();
  bool known = converter.Use(codePage, false);
  size_t needed = 0;
  for (size_t i = 0; i < length;) {
    size_t units =
        IsSurrogateHigh(text[i]) && i + 1 < length && IsSurrogateLow(text[i + 1]) ? 2 : 1;
    char bytes[16];
    size_t produced = 0;
    if (!known || !converter.Use(codePage, false) ||
        !converter.Convert(text + i, units * sizeof(char16_t), bytes, sizeof bytes, &produced) ||
        produced == 0) {
      bytes[0] = defaultChar;
      produced = 1;
      if (usedDefault) *usedDefault = true;
    }
    // Whole characters only: once one does not fit, nothing more is written.
    if (put == needed && needed + produced <= outSize) {
      std::memcpy(out + needed, bytes, produced);
      put += produced;
    }
    needed += produced;
    i += units;
  }
  if (written) *written = put;
  return needed;
}

}  // namespace plat
