// Fuzz target for the stored registration record and the reply item: any bytes, read in
// either layout, give a table or a refusal without a read past the record; what is accepted
// in the current layout is written back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "harbord/registration_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read one byte past the record is caught.
  std::unique_ptr<uint8_t[]> record(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(record.get(), data, size);
  for (RegistrationLayout layout : {RegistrationLayout::kOld, RegistrationLayout::kCurrent}) {
    std::vector<ServerRegistration> table;
    if (!ParseRegistrationRecord(record.get(), size, layout, &table)) continue;
    if (layout == RegistrationLayout::kCurrent) {
      const std::vector<uint8_t> again = EncodeRegistrationRecord(table);
      if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    }
    for (const ServerRegistration& reg : table) {
      const std::vector<uint8_t> item = EncodeRegistrationItem(reg);
      ServerRegistration back;
      if (!ParseRegistrationItem(item.data(), item.size(), &back) || back.name != reg.name ||
          back.path != reg.path) {
        std::abort();
      }
    }
  }
  ServerRegistration item;
  ParseRegistrationItem(record.get(), size, &item);
  return 0;
}
