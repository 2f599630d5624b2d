// cp_table_gen: writes a CP<n>.UNI table file from the system's own conversion of a code page
// (iconv), so that the shipped tables say exactly what the system would.
// Usage: cp_table_gen CODEPAGE OUTPUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/codepage.h"

namespace {

constexpr uint16_t kUnmapped = 0xFFFF;
constexpr size_t kHeaderSize = 80;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Encodes one row of 256 values (kUnmapped where none, also for the NUL); false when the row
// maps nothing.
// The row is either one table from the lowest to the highest mapped value, or a run over the
// longest stretch at its start whose units rise one by one, followed by a table for the rest,
// whichever is smaller.
bool EncodeRow(const uint16_t (&values)[256], std::vector<uint8_t>& out) {
  int lo = -1, hi = -1;
  for (int v = 0; v < 256; ++v) {
    if (values[v] == kUnmapped) continue;
    if (lo < 0) lo = v;
    hi = v;
  }
  if (lo < 0) return false;
  int runEnd = lo;
  while (runEnd < hi && values[runEnd + 1] != kUnmapped &&
         values[runEnd + 1] == static_cast<uint16_t>(values[lo] + (runEnd + 1 - lo))) {
    ++runEnd;
  }
  size_t tableEntries = static_cast<size_t>(hi - lo + 1);
  size_t runEntries = 1 + static_cast<size_t>(hi - runEnd);
  if (runEnd > lo && runEntries < tableEntries) {
    out.push_back(static_cast<uint8_t>(runEnd));  // a0 > a1: a run over a1 … a0
    out.push_back(static_cast<uint8_t>(lo));
    out.push_back(static_cast<uint8_t>(runEnd < hi ? runEnd + 1 : 0));
    out.push_back(static_cast<uint8_t>(runEnd < hi ? hi : 0));
    Put16(out, values[lo]);
    for (int v = runEnd + 1; runEnd < hi && v <= hi; ++v) Put16(out, values[v]);
  } else {
    out.push_back(static_cast<uint8_t>(lo));
    out.push_back(static_cast<uint8_t>(hi));
    out.push_back(0);
    out.push_back(0);
    for (int v = lo; v <= hi; ++v) Put16(out, values[v]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cp_table_gen CODEPAGE OUTPUT\n");
    return 2;
  }
  uint32_t cp = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  if (plat::IconvCodePageName(cp).empty()) {
    std::fprintf(stderr, "cp_table_gen: the system does not know code page %s\n", argv[1]);
    return 1;
  }

  // Local rows: row 0 for single bytes, row L for the second bytes after lead byte L.
  static uint16_t local[256][256];
  static uint16_t unicode[256][256];
  for (auto& row : local) std::fill(std::begin(row), std::end(row), kUnmapped);
  for (auto& row : unicode) std::fill(std::begin(row), std::end(row), kUnmapped);
  bool leads[256] = {};
  for (int b = 1; b < 256; ++b) {
    unsigned char bytes[2] = {static_cast<unsigned char>(b), 0};
    char16_t unit;
    if (plat::IsLeadByte(cp, bytes[0])) {
      leads[b] = true;
      for (int t = 1; t < 256; ++t) {
        bytes[1] = static_cast<unsigned char>(t);
        if (plat::LocalCharToWide(cp, bytes, 2, &unit)) local[b][t] = unit;
      }
    } else if (plat::LocalCharToWide(cp, bytes, 1, &unit)) {
      local[0][b] = unit;
    }
  }
  // Unicode rows: what the system makes of each unit on the way back.
  for (uint32_t c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char16_t unit = static_cast<char16_t>(c);
    char bytes[8];
    bool defaulted = false;
    size_t n = plat::WideToLocal(cp, &unit, 1, bytes, sizeof bytes, '?', &defaulted);
    if (defaulted || n == 0 || n > 2) continue;
    uint16_t code = n == 1 ? static_cast<uint8_t>(bytes[0])
                           : static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 |
                                                   static_cast<uint8_t>(bytes[1]));
    unicode[c >> 8][c & 0xFF] = code;
  }

  std::vector<uint8_t> file(kHeaderSize, 0);
  Set32(file, 4, cp);
  Set32(file, 8, static_cast<uint32_t>(file.size()));
  for (int r = 0; r < 256; ++r) {
    bool present = EncodeRow(local[r], file);
    if (!present && r != 0 && leads[r]) {
      // A lead byte whose pairs all lack a character still takes its second byte along.
      file.insert(file.end(), {1, 1, 0, 0});
      Put16(file, kUnmapped);
      present = true;
    }
    if (present) file[16 + r / 8] |= static_cast<uint8_t>(1 << (r % 8));
  }
  Set32(file, 12, static_cast<uint32_t>(file.size()));
  for (int r = 0; r < 256; ++r) {
    if (EncodeRow(unicode[r], file)) file[48 + r / 8] |= static_cast<uint8_t>(1 << (r % 8));
  }
  Set32(file, 0, static_cast<uint32_t>(file.size()));
  if (file.size() > 0x40000) {
    std::fprintf(stderr, "cp_table_gen: tables of code page %u too large\n", cp);
    return 1;
  }

  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "cp_table_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
