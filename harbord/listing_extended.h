// The items of a service listing that are not service records: the extended mode's service
// items and system record, the profile items of both modes, and the class-check results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harbord/listing_request.h"

class Command;
class ServiceManagerNode;
class SiblingProbes;

inline constexpr uint16_t kExtendedServiceTag = 0x01FF;
inline constexpr uint16_t kSystemRecordTag = 0x02FF;
inline constexpr uint16_t kProfileKind0Tag = 0x07FF;
inline constexpr uint16_t kProfileKind1Tag = 0x08FF;

// The extended mode's item for a listed service: the tag and the name with its NUL.
std::vector<uint8_t> ExtendedServiceItem(const char* name);

// A profile name of kind 0 or 1: its tag, the name, NUL.
std::vector<uint8_t> ProfileItem(int kind, const std::string& name);

// Every profile item, kind 0 first, then kind 1.
std::vector<std::vector<uint8_t>> ProfileItems(const SiblingProbes& probes);

// The extended mode's system record: tag, version, 2 if "DizEze" was listed (else 1), the
// computer name (local text) in packed Unicode form with its NUL, the product version (the
// version when it is 0) and four reserved zero bytes.
std::vector<uint8_t> SystemRecord(int32_t version, bool dizEzeListed,
                                  const std::string& computerName, int32_t prodVersion);

// The computer's name as the listing reports it: at most 15 characters, the most a 16-character
// buffer holds with its NUL.
std::string ListingComputerName();
inline constexpr size_t kComputerNameMax = 15;

// The result item of one class-check request: zeroed, the tag, then one result byte per class
// name (c + 2 bytes for CIM; c + 3 for DMI, whose last byte stays zero).
std::vector<uint8_t> ClassCheckResultItem(const ClassCheckRequest& request,
                                          const SiblingProbes& probes);

// Adds the item as the command's next output parameter.
void AddOutputItem(Command& command, const std::vector<uint8_t>& item);

// The listing's steps after its service items: the profile items (both modes); the asking
// server's registration and the change notices; then, only when a service was listed, the
// version record (normal mode) or the system record (extended mode), and one result item per
// class-check request.
void ListingAfterServices(ServiceManagerNode& node, Command& command, const ListingRequest& request,
                          bool neverStoppedListed);
