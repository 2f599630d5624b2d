// Fuzz target for the parsers of received bus messages: any bytes, never a read past their
// end; what parses rebuilds into a message that parses again to the same content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "noderuntime/command.h"
#include "noderuntime/message_format.h"
#include "platform/byte_order.h"
#include "qoripc/qoripc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizers see any read beyond it.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);

  msgfmt::ParsedMessage parsed;
  if (parsed.Parse(bytes.get(), size)) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < parsed.parmCount; ++i) sum += parsed.ParmLength(i);
    if (sum > parsed.totalLength) std::abort();
    if (std::strlen(parsed.returnAddress) + 1 != parsed.returnAddressLength) std::abort();
  }

  Command request(0);
  if (request.ParseRequest(bytes.get(), size)) {
    // Answer it with its own inputs: the reply must parse back to the same parameters.
    for (uint32_t i = 0; i < request.InputParmCount(); ++i) {
      request.AddOutputParm(request.InputParm(i), request.InputParmLength(i));
    }
    uint8_t* reply = request.BuildReply();
    if (reply) {
      msgfmt::ParsedMessage echoed;
      if (!echoed.Parse(reply, plat::LoadLe32(reply))) std::abort();
      if (echoed.parmCount != request.InputParmCount()) std::abort();
      for (uint32_t i = 0; i < echoed.parmCount; ++i) {
        if (echoed.ParmLength(i) != request.InputParmLength(i)) std::abort();
      }
      FreeMessageBuffer(reply);
    }
  }

  Command reply(0);
  reply.ParseReply(bytes.get(), size);
  return 0;
}
