// Building the listing's non-service items; the library calls go through SiblingProbes.
#include "harbord/listing_extended.h"

#include <algorithm>
#include <cstring>

#include "harbord/listing.h"
#include "harbord/manager_node.h"
#include "harbord/registration_commands.h"
#include "harbord/sibling_probes.h"
#include "platform/byte_order.h"
#include "platform/process_info.h"
#include "text/str.h"

namespace {

// The item is the tag (two bytes, little-endian), the text, and one zero byte the vector already
// holds; tag 0x01FF with "Echo" gives the 7 bytes FF 01 E c h o 0, and empty text skips the copy,
// leaving the tag and NUL.
std::vector<uint8_t> TaggedText(uint16_t tag, const char* text, size_t length) {
  std::vector<uint8_t> item(2 + length + 1, 0);
  plat::StoreLe16(item.data(), tag);
  if (length) std::memcpy(item.data() + 2, text, length);
  return item;
}

}  // namespace

// A null name is treated as empty.
std::vector<uint8_t> ExtendedServiceItem(const char* name) {
  const char* text = name ? name : "";
  return TaggedText(kExtendedServiceTag, text, std::strlen(text));
}

std::vector<uint8_t> ProfileItem(int kind, const std::string& name) {
  // A name is cut at an inner NUL: the item has room for one text only.
  return TaggedText(kind == 0 ? kProfileKind0Tag : kProfileKind1Tag, name.c_str(),
                    std::strlen(name.c_str()));
}

std::vector<std::vector<uint8_t>> ProfileItems(const SiblingProbes& probes) {
  std::vector<std::vector<uint8_t>> items;
  // All kind 0 names come before any kind 1 name, each kind in the order ProfileNames returns
  // them.
  for (int kind : {0, 1}) {
    for (const std::string& name : probes.ProfileNames(kind))
      items.push_back(ProfileItem(kind, name));
  }
  return items;
}

std::vector<uint8_t> SystemRecord(int32_t version, bool dizEzeListed,
                                  const std::string& computerName, int32_t prodVersion) {
  // The local name is converted to packed Unicode first; m counts packed bytes, not local ones.
  UnicodeStr packed(computerName.c_str(), 0);
  const char* name = packed.text() ? packed.text() : "";
  const size_t m = std::strlen(name);
  // Layout: tag at 0, version at 2, flag at 6, name from 10, NUL at 10 + m, product version at 11
  // + m, then four zero bytes; "HOST1" (m = 5) gives 24 bytes with the product version at 16.
  std::vector<uint8_t> record(2 + 4 + 4 + m + 1 + 4 + 4, 0);
  plat::StoreLe16(record.data(), kSystemRecordTag);
  plat::StoreLe32(record.data() + 2, static_cast<uint32_t>(version));
  plat::StoreLe32(record.data() + 6, dizEzeListed ? 2 : 1);
  std::memcpy(record.data() + 10, name, m);
  plat::StoreLe32(record.data() + 11 + m,
                  static_cast<uint32_t>(prodVersion ? prodVersion : version));
  return record;
}

std::string ListingComputerName() {
  std::string name = plat::ComputerName();
  if (name.size() > kComputerNameMax) name.resize(kComputerNameMax);
  return name;
}

std::vector<uint8_t> ClassCheckResultItem(const ClassCheckRequest& request,
                                          const SiblingProbes& probes) {
  const bool cim = request.tag == kCimCheckTag;
  // The size depends only on count, even when no check runs: CIM with count 4 gives 6 bytes, and
  // DMI with count 3 gives 6 bytes whose last byte is never written.
  std::vector<uint8_t> item(request.count + (cim ? 2 : 3), 0);
  plat::StoreLe16(item.data(), request.tag);
  // An incomplete request, or one with count 0, returns only the tag and zeros, without calling
  // the probes.
  if (!request.complete || request.count == 0) return item;
  const std::vector<uint8_t> results =
      cim ? probes.CheckCimClasses(request.nameSpace, request.classNames)
          : probes.CheckDmiClasses(request.classNames);
  // At most count result bytes are copied, so a shorter result list leaves the remaining bytes
  // zero and a longer one is cut.
  std::copy_n(results.begin(), std::min<size_t>(results.size(), request.count), item.begin() + 2);
  return item;
}

void AddOutputItem(Command& command, const std::vector<uint8_t>& item) {
  command.AddOutputParm(item.data(), static_cast<uint32_t>(item.size()));
}

void ListingAfterServices(ServiceManagerNode& node, Command& command, const ListingRequest& request,
                          bool neverStoppedListed) {
  const SiblingProbes probes;
  for (const std::vector<uint8_t>& item : ProfileItems(probes)) AddOutputItem(command, item);
  RecordListingRegistration(node, command, request);
  // A nonzero code here, such as RC_NOT_AVAILABLE when no service was listed, ends the reply after
  // the profile items and the registration.
  if (command.ReturnCode() != 0) return;
  if (request.extended) {
    AddOutputItem(command, SystemRecord(node.Version(), neverStoppedListed, ListingComputerName(),
                                        node.ProdVersion()));
  } else {
    AddNormalModeVersionRecord(node, command, neverStoppedListed);
  }
  for (const ClassCheckRequest& check : request.classChecks) {
    AddOutputItem(command, ClassCheckResultItem(check, probes));
  }
}
