// 512 list, 513/514 check, 515 remove, 774/775 subscribe and unsubscribe; the listing's
// registration step and the change notices.
#include "harbord/registration_commands.h"

#include <algorithm>
#include <cstring>

#include "harbord/listing_request.h"
#include "harbord/log.h"
#include "harbord/manager_commands.h"
#include "harbord/registrations.h"
#include "platform/byte_order.h"

namespace {

// The empty string stands in for a missing address, so strstr, logging and std::string never get a
// null pointer.
const char* SenderOf(const Command& command) {
  const char* sender = command.DestinationAddress();
  return sender ? sender : "";
}

// Adds one output parameter per registration, in the table's order.
void AddRegistrationItems(Command& command, ServerRegistrations& table) {
  for (const ServerRegistration& reg : table.Entries()) {
    const std::vector<uint8_t> item = EncodeRegistrationItem(reg);
    command.AddOutputParm(item.data(), static_cast<uint32_t>(item.size()));
  }
}

// 512, and the answer of 774.
void GetServerRegs(ServiceManagerNode& node, Command& command) {
  LogPrint("Service::GetServerRegs.Entry!\n");
  // Remote senders get RC_NOT_AVAILABLE and no items. A local sender's return code is not set
  // here.
  if (SenderIsRemote(command)) {
    command.SetReturnCode(RC_NOT_AVAILABLE);
    return;
  }
  ServerRegistrations& table = Registrations(node).Table();
  LogPrint("Service::GetServerRegs.cnt=%d\n", static_cast<int>(table.Entries().size()));
  AddRegistrationItems(command, table);
}

// 513 and 514: only whether the sender is local.
void CheckRegistrationSender(ServiceManagerNode& node, Command& command) {
  command.SetReturnCode(SenderIsRemote(command) ? RC_NOT_AVAILABLE : 0);
}

void RemoveServerRegCommand(ServiceManagerNode& node, Command& command) {
  // Return codes are 3 for no parameter, 2 for fewer than 8 bytes (5 bytes gives 2), and 4 when no
  // registration has the key.
  const uint32_t length = command.InputParmLength(0);
  if (length == 0) {
    command.SetReturnCode(3);
    return;
  }
  if (length < 8) {
    command.SetReturnCode(2);  // too short to hold a key
    return;
  }
  const auto* key = static_cast<const uint8_t*>(command.InputParm(0));
  command.SetReturnCode(Registrations(node).Table().Remove(key) ? 0 : 4);
}

// The checks that 774 and 775 share; false when the command is answered already.
bool ReadSubscription(Command& command, uint32_t* code) {
  if (SenderIsRemote(command)) {
    command.SetReturnCode(RC_NOT_AVAILABLE);
    return false;
  }
  if (command.InputParmLength(0) < 4) {
    command.SetReturnCode(2);
    return false;
  }
  *code = plat::LoadLe32(static_cast<const uint8_t*>(command.InputParm(0)));
  return true;
}

void SubscribeRegs(ServiceManagerNode& node, Command& command) {
  uint32_t code = 0;
  if (!ReadSubscription(command, &code)) return;
  // Subscribe fails only for a new pair when the list is full. A known pair subscribes again and
  // is sent the listing once more.
  if (!Registrations(node).Subscribe(SenderOf(command), code)) {
    LogPrint("SubscribeRegs.%s refused: %zu subscribers already.\n", SenderOf(command),
             RegistrationRoom::kMaxSubscribers);
    command.SetReturnCode(RC_NOT_AVAILABLE);
    return;
  }
  // A successful subscription is answered with the current registrations, just as a 512 command
  // is.
  GetServerRegs(node, command);
}

void UnsubscribeRegs(ServiceManagerNode& node, Command& command) {
  uint32_t code = 0;
  if (!ReadSubscription(command, &code)) return;
  // Unsubscribing a pair that is not there still answers 0.
  Registrations(node).Unsubscribe(SenderOf(command), code);
  command.SetReturnCode(0);
}

}  // namespace

RegistrationRoom::RegistrationRoom(ServerRegistrations& table) : table_(table) {}

RegistrationRoom::~RegistrationRoom() = default;

bool RegistrationRoom::Subscribe(const std::string& address, uint32_t code) {
  // The duplicate check comes before the bound, so a known pair is accepted even when 256
  // subscribers are kept.
  for (const Subscriber& s : subscribers_) {
    if (s.address == address && s.code == code) return true;
  }
  if (subscribers_.size() >= kMaxSubscribers) return false;
  subscribers_.push_back(Subscriber{address, code});
  return true;
}

void RegistrationRoom::Unsubscribe(const std::string& address, uint32_t code) {
  // Only the first match is erased; Subscribe keeps pairs unique, so there is never more than one.
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) {
    return s.address == address && s.code == code;
  });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

RegistrationRoom& Registrations(ServiceManagerNode& node) {
  // This slot is filled only here, with a RegistrationRoom, which the static_cast depends on. The
  // node owns the room through the unique_ptr, and the raw pointer returned lives as long as the
  // node.
  auto* room = static_cast<RegistrationRoom*>(node.Room(RoomSlot::kRegistrations));
  if (!room) {
    room = new RegistrationRoom(ProcessRegistrations());
    node.SetRoom(RoomSlot::kRegistrations, std::unique_ptr<NodeRoom>(room));
  }
  return *room;
}

bool SenderIsRemote(const Command& command) {
  return std::strstr(SenderOf(command), "::") != nullptr;
}

void RecordListingRegistration(ServiceManagerNode& node, Command& command,
                               const ListingRequest& request) {
  if (!request.registers) return;
  LogPrint("ListAvailableServices.cmd.InputParmLength(0)>0");
  LogPrint("ListAvailableServices.srs->name=%s.cmd.DestinationAddress()=%s.cmd.ReturnCode()=%d\n",
           request.serverName.c_str(), SenderOf(command), static_cast<int>(command.ReturnCode()));
  // An incomplete key is ignored before the table is touched, so no notices go out for it.
  if (!request.keyComplete) {
    LogPrint("ListAvailableServices.registration of %u bytes holds no whole key; ignored.\n",
             command.InputParmLength(0));
    return;
  }
  ServerRegistrations& table = Registrations(node).Table();
  // A nonzero return code means nothing was listed, so the server is removed. The notices below go
  // out after either change, even when Remove found nothing.
  if (command.ReturnCode() != 0) {
    table.Remove(request.key);
  } else {
    table.AddUpdate(request.key, request.serverName, SenderOf(command));
  }
  PostRegistrationNotices(node);
}

void PostRegistrationNotices(ServiceManagerNode& node) {
  RegistrationRoom& room = Registrations(node);
  for (const RegistrationRoom::Subscriber& subscriber : room.Subscribers()) {
    auto* notice = new Command(subscriber.code);
    notice->SetDestinationAddress(subscriber.address.c_str());
    // Each notice carries the whole table, not only the change.
    for (const ServerRegistration& reg : room.Table().Entries()) {
      const std::vector<uint8_t> item = EncodeRegistrationItem(reg);
      notice->AddInputParm(item.data(), static_cast<uint32_t>(item.size()));
    }
    if (!node.PostNotice(notice)) {
      LogPrint("PostRegistrationNotices.notice %u to %s could not be sent.\n", subscriber.code,
               subscriber.address.c_str());
    }
  }
}

void RegisterRegistrationCommands(CommandTable& table) {
  table.Register(512, GetServerRegs);
  // 513 and 514 share one handler that only checks whether the sender is local.
  table.Register(513, CheckRegistrationSender);
  table.Register(514, CheckRegistrationSender);
  table.Register(515, RemoveServerRegCommand);
  table.Register(774, SubscribeRegs);
  table.Register(775, UnsubscribeRegs);
}
