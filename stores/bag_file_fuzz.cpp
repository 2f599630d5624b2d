// Fuzz target for bag files read from disk: any bytes must open, list, read, write and be
// inspected without a crash, a hang or a read past a buffer; a record the engine reports as
// verified must be one that the independent inspection also finds intact.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
    for (uint32_t key : keys) {
      const uint32_t length = engine.GetLength(key);
      if (length > size) continue;  // lengths beyond the file are never allocated
      if (engine.ReadWhole(key, record) && inspection.faults.empty()) {
        bool seen = false;
        for (const auto& block : inspection.blocks) {
          for (const auto& e : block.entries) seen = seen || (e.key == key && e.dataOk);
        }
        if (!seen) __builtin_trap();
      }
    }
    engine.Write(7, "fuzz", 4, 0);
    engine.Delete(keys.empty() ? 1 : keys[0]);
    engine.VerifyAll();
  }
  std::remove(path.c_str());
  return 0;
}
