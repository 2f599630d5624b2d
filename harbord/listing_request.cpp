// Reading a listing request's parameters: every text ends at its NUL or at the parameter's
// end, whichever comes first, and nothing beyond a parameter is ever read.
#include "harbord/listing_request.h"

#include <cstring>

#include "noderuntime/command.h"
#include "platform/byte_order.h"

namespace {

// The text at *offset up to its NUL; false (nothing taken) when the parameter ends first.
bool TakeText(const ParmView& parm, uint32_t* offset, std::string* text) {
  if (*offset >= parm.length) return false;
  const void* nul = std::memchr(parm.data + *offset, 0, parm.length - *offset);
  if (!nul) return false;
  const uint32_t end = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - parm.data);
  text->assign(reinterpret_cast<const char*>(parm.data + *offset), end - *offset);
  *offset = end + 1;
  return true;
}

bool ReadClassCheck(const ParmView& parm, ClassCheckRequest* request) {
  if (!parm.data || parm.length < 4) return false;
  request->tag = plat::LoadLe16(parm.data);
  if (request->tag != kCimCheckTag && request->tag != kDmiCheckTag) return false;
  request->count = plat::LoadLe16(parm.data + 2);
  uint32_t offset = 4;
  request->complete = request->tag != kCimCheckTag || TakeText(parm, &offset, &request->nameSpace);
  // Each name takes at least its NUL, so a count beyond the bytes left cannot be met.
  if (request->complete && request->count > parm.length - offset) request->complete = false;
  for (uint16_t i = 0; request->complete && i < request->count; ++i) {
    std::string name;
    request->complete = TakeText(parm, &offset, &name);
    if (request->complete) request->classNames.push_back(std::move(name));
  }
  if (!request->complete) {
    request->nameSpace.clear();
    request->classNames.clear();
  }
  return true;
}

}  // namespace

ListingRequest ParseListingRequest(const std::vector<ParmView>& inputs) {
  ListingRequest request;
  if (!inputs.empty() && inputs[0].data && inputs[0].length > 0) {
    const ParmView& reg = inputs[0];
    request.registers = true;
    request.keyComplete = reg.length >= 8;
    if (request.keyComplete) {
      std::memcpy(request.key, reg.data, 8);
      const void* nul = std::memchr(reg.data + 8, 0, reg.length - 8);
      const uint32_t end =
          nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - reg.data) : reg.length;
      request.serverName.assign(reinterpret_cast<const char*>(reg.data + 8), end - 8);
    }
  }
  if (inputs.size() > 1 && inputs[1].data && inputs[1].length >= 8) {
    request.extended = (inputs[1].data[0] & 1) != 0;
  }
  for (size_t i = 2; i < inputs.size(); ++i) {
    ClassCheckRequest check;
    if (ReadClassCheck(inputs[i], &check)) request.classChecks.push_back(std::move(check));
  }
  return request;
}

std::vector<ParmView> InputParms(const Command& command) {
  std::vector<ParmView> views;
  views.reserve(command.InputParmCount());
  for (uint32_t i = 0; i < command.InputParmCount(); ++i) {
    views.push_back(
        ParmView{static_cast<const uint8_t*>(command.InputParm(i)), command.InputParmLength(i)});
  }
  return views;
}
