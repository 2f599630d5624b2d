// Fuzz target for bag files read from disk: any bytes must open, list, read, write and be
// inspected without a crash, a hang or a read past a buffer; a record the engine reports as
// verified must be one that the independent inspection also finds intact.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "stores/bag_audit.h"
#include "stores/bag_file_crc.h"
#include "stores/bag_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/bag_file_fuzz." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  const BagInspection inspection = InspectBag(path.c_str(), 0);
  {
    BagFileCRC engine(path.c_str(), 0, 0x12345678, 20, 1 << 20, false, true, nullptr);
    engine.SetFlushMode(false);  // flushing to disk tells the fuzzer nothing
    std::vector<uint32_t> keys = engine.AllKeys();
    std::vector<uint8_t> record;
    std::map<uint32_t, std::vector<uint8_t>> readable;
    for (uint32_t key : keys) {
      const uint32_t length = engine.GetLength(key);
      if (length > size) continue;  // lengths beyond the file are never allocated
      const bool read = engine.ReadWhole(key, record);
      if (read) readable[key] = record;
      if (read && inspection.faults.empty()) {
        bool seen = false;
        for (const auto& block : inspection.blocks) {
          for (const auto& e : block.entries) seen = seen || (e.key == key && e.dataOk);
        }
        if (!seen) __builtin_trap();
      }
    }
    // Whatever the file holds, a write and a delete never destroy another readable record.
    const uint32_t deleted = keys.empty() ? 1 : keys[0];
    (void)engine.Write(7, "fuzz", 4, 0);
    (void)engine.Delete(deleted);
    for (const auto& [key, before] : readable) {
      if (key == 7 || key == deleted) continue;
      if (!engine.ReadWhole(key, record) || record != before) __builtin_trap();
    }
    (void)engine.VerifyAll();
  }
  std::remove(path.c_str());
  return 0;
}
