// The service listing (256): one output parameter per service that runs or could run, then
// the version record.
#include "harbord/listing.h"

#include <cstring>

#include "harbord/listing_extended.h"
#include "harbord/listing_request.h"
#include "harbord/log.h"
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"
#include "platform/byte_order.h"

namespace {

// Written with its NUL (sizeof counts it) at ServiceRecord::kNameOffset of the version record.
constexpr const char kVersionRecordName[] = "$$VERSION$$";
constexpr size_t kVersionOffset = 177;
constexpr size_t kNeverStoppedListedOffset = 181;

// Handler registered for code 256; it logs the code and hands over to ListAvailableServices, which
// fills the whole reply.
void ListAvailableServicesCommand(ServiceManagerNode& node, Command& command) {
  LogPrint("\nService::ListAvailableServices.cmd.CommandCode()=%d",
           static_cast<int>(command.CommandCode()));
  ListAvailableServices(node, command);
}

}  // namespace

// The flags win over state: a started service that has SVC_HIDDEN or SVC_NOLIST is still left out.
bool IsListed(const Service& service) {
  if (service.Flags() & (SVC_NOLIST | SVC_HIDDEN)) return false;
  return service.IsStarted() || service.IsAvailable();
}

ServiceRecord VersionRecord(int32_t version, bool neverStoppedListed) {
  ServiceRecord record;
  // Starts from a default record's bytes, so every field but the name and the two numbers keeps
  // what a default ServiceRecord holds; each number is stored little-endian, so version 7 becomes
  // 07 00 00 00.
  uint8_t block[ServiceRecord::kSize] = {};
  std::memcpy(block, record.bytes(), sizeof block);
  std::memcpy(block + ServiceRecord::kNameOffset, kVersionRecordName, sizeof kVersionRecordName);
  plat::StoreLe32(block + kVersionOffset, static_cast<uint32_t>(version));
  plat::StoreLe32(block + kNeverStoppedListedOffset, neverStoppedListed ? 2u : 1u);
  return ServiceRecord::FromBytes(block, sizeof block);
}

void ListAvailableServices(ServiceManagerNode& node, Command& command) {
  ServiceTable& services = node.Services();
  // The lock lives until the function returns, so ListingAfterServices runs under it too.
  SemaphoreLock lock(services.Lock());
  LogPrint("\nService::ListAvailableServices.");
  const ListingRequest request = ParseListingRequest(InputParms(command));
  // RC_NOT_AVAILABLE stays unless some service is listed; ListingAfterServices reads this code to
  // decide whether the version or system record and the class-check results follow.
  command.SetReturnCode(RC_NOT_AVAILABLE);
  bool neverStoppedListed = false;
  for (Service* service : services.Walk()) {
    LogPrint("\nService name:%s", service->name.c_str());
    if (!IsListed(*service)) continue;
    command.SetReturnCode(0);
    if (request.extended) {
      AddOutputItem(command, ExtendedServiceItem(service->name.c_str()));
    } else {
      command.AddOutputParm(service->record.bytes(), ServiceRecord::kSize);
    }
    // Only listed services reach this test, because unlisted ones were skipped above.
    if (service->name == kNeverStoppedServiceName) neverStoppedListed = true;
  }
  ListingAfterServices(node, command, request, neverStoppedListed);
}

void AddNormalModeVersionRecord(ServiceManagerNode& node, Command& command,
                                bool neverStoppedListed) {
  const ServiceRecord version = VersionRecord(node.Version(), neverStoppedListed);
  command.AddOutputParm(version.bytes(), ServiceRecord::kSize);
}

void RegisterListingCommands(CommandTable& table) {
  table.Register(256, ListAvailableServicesCommand, kCommandWaitsForPrestart);
}
