// Local text to packed text through the shipped code-page tables, against the same work done
// through the system's converter (iconv) character by character, as the fall-back does.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/codepage.h"
#include "text/cp_tables.h"
#include "text/packed_unicode.h"

namespace {

// A class name and a computer name, as they cross the bus.
const std::string kText1252 = "com.mendra.qor.subagent.Caf\xE9Monitor\x80-HOST-\xC4\xD6\xDC-01";
const std::string kText932 = "\x83\x54\x81\x5B\x83\x6F\x81\x5B\x93\xFA\x96\x7B-host-\xB1\xB2\xB3";

// Walks the text up to its terminating zero and asks the tables for one unit per character;
// toUnicode sets `two` for a double-byte character, and an unmapped one is packed as '*'. Returns
// how many bytes were packed into `out`.
size_t PackWithTables(const cp_tables& tables, const std::string& text, unsigned char* out) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str()); *p;) {
    bool two = false;
    uint16_t unit = tables.toUnicode(p, &two);
    n += PackUnit(unit == cp_tables::kUnmapped ? u'*' : unit, out + n);
    // A lead byte followed by the terminator advances by one only, so the walk never steps past
    // the zero.
    p += two && p[1] ? 2 : 1;
  }
  return n;
}

size_t PackWithIconv(uint32_t cp, const std::string& text, unsigned char* out) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str()); *p;) {
    // The same split as the tables' path, but the character's length is decided here through
    // IsLeadByte, with a lead byte at the text's end taken alone.
    size_t length = plat::IsLeadByte(cp, *p) && p[1] ? 2 : 1;
    // Starts as '*', which is what gets packed if LocalCharToWide leaves it untouched.
    char16_t unit = u'*';
    plat::LocalCharToWide(cp, p, length, &unit);
    n += PackUnit(unit, out + n);
    p += length;
  }
  return n;
}

void Tables(benchmark::State& state, uint32_t fileCp, const std::string& text) {
  cp_tables tables(fileCp, QOR_STAGE_DIR "/bin");
  if (!tables.load()) {
    state.SkipWithError("table file not built");
    return;
  }
  unsigned char out[512];
  for (auto _ : state) benchmark::DoNotOptimize(PackWithTables(tables, text, out));
  // The byte count is the input text's length, not the packed output's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Iconv(benchmark::State& state, uint32_t cp, const std::string& text) {
  unsigned char out[512];
  for (auto _ : state) benchmark::DoNotOptimize(PackWithIconv(cp, text, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(Iconv, baseline_1252, 1252, kText1252);
BENCHMARK_CAPTURE(Tables, cp1252, 1252, kText1252);
// The baseline converts this text with code page 932, while the tables' run below loads 942 for
// the same bytes.
BENCHMARK_CAPTURE(Iconv, baseline_932, 932, kText932);
BENCHMARK_CAPTURE(Tables, cp942, 942, kText932);

}  // namespace

BENCHMARK_MAIN();
