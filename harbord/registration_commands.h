// The registration commands of "SvcMgr" (512 to 515, 774, 775), the subscribers to
// registration changes, and the listing's part in registrations: recording the asking server
// and posting change notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harbord/manager_node.h"

class ServerRegistrations;
struct ListingRequest;

// What the node keeps for registrations: the table it works on and the subscribers.
class RegistrationRoom : public NodeRoom {
 public:
  explicit RegistrationRoom(ServerRegistrations& table);
  ~RegistrationRoom() override;

  struct Subscriber {
    std::string address;
    uint32_t code;
  };

  ServerRegistrations& Table() { return table_; }
  const std::vector<Subscriber>& Subscribers() const { return subscribers_; }
  // Adds the pair unless it is there (address compared exactly). False when the list is full.
  bool Subscribe(const std::string& address, uint32_t code);
  // Removes the first equal pair, if any.
  void Unsubscribe(const std::string& address, uint32_t code);

  // Subscribers kept at most; a subscription beyond is refused.
  static constexpr size_t kMaxSubscribers = 256;

 private:
  ServerRegistrations& table_;
  std::vector<Subscriber> subscribers_;
};

// The node's room, made on first use over the process's table.
RegistrationRoom& Registrations(ServiceManagerNode& node);

// Step of the listing: with a registration in the request, records (something was listed) or
// removes (nothing was) the asking server, then posts the change notices.
void RecordListingRegistration(ServiceManagerNode& node, Command& command,
                               const ListingRequest& request);

// One notice per subscriber, its code and its address, carrying every registration item.
void PostRegistrationNotices(ServiceManagerNode& node);

// True when the sender's address leads to another system (holds "::").
bool SenderIsRemote(const Command& command);
