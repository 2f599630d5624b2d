// Fuzz target for the property parser: any bytes must parse without reading past the input,
// and every value must survive being written out and read back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/properties.h"

namespace {

// Keys that the writer puts out so that the reader finds them again (keys are not escaped).
bool KeyReadsBack(const char16_t* key) {
  if (key[0] == u'#' || key[0] == u'!') return false;
  for (const char16_t* k = key; *k; ++k) {
    if (*k == u'=' || *k == u':' || *k == u' ' || *k == u'\t' || *k == u'\r' || *k == u'\n')
      return false;
  }
  return true;
}

bool SameText(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized heap copy, so that reading one byte too far is caught.
  std::vector<uint8_t> input(data, data + size);
  Properties props;
  if (props.loadBuffer(input.data(), input.size()) != 1) __builtin_trap();

  std::vector<unsigned char> stored(size * 8 + 64);
  buf_prop_stream measure(static_cast<unsigned char*>(nullptr), 0);
  props.store(measure, u"fuzz");
  size_t needed = static_cast<size_t>(measure.position());
  stored.resize(needed);
  props.storeBuffer(stored.data(), stored.size(), u"fuzz");
  std::vector<unsigned char> tooSmall(needed / 2);
  props.storeBuffer(tooSmall.data(), tooSmall.size(), nullptr);

  Properties again;
  again.loadBuffer(stored.data(), stored.size());
  const char16_t** keys = props.keyArray();
  for (int i = 0; keys[i]; ++i) {
    if (!KeyReadsBack(keys[i])) continue;
    const char16_t* value = again.lookup(keys[i]);
    if (value == nullptr || !SameText(value, props.lookup(keys[i]))) __builtin_trap();
  }
  delete[] keys;

  std::vector<char16_t> listing(size % 200);
  props.listBuffer(listing.data(), static_cast<int>(listing.size()));
  props.listBuffer(nullptr, 100);
  return 0;
}
