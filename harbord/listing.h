// The service listing (256): which services are listed and the items of the reply.
#pragma once

#include <cstdint>

#include "stores/service_record.h"

class Command;
class Service;
class ServiceManagerNode;

// Listed: neither SVC_NOLIST nor SVC_HIDDEN, and it runs or could be started.
bool IsListed(const Service& service);

// The record that ends a listing: all zero but the name "$$VERSION$$", the version at 177 and
// at 181 2 when "DizEze" was listed, else 1.
ServiceRecord VersionRecord(int32_t version, bool neverStoppedListed);

// Fills the reply: the record of each listed service in walk order, then the version record
// when any was listed. Return code 0, or RC_NOT_AVAILABLE when nothing was listed. Holds the
// service table's lock throughout.
void ListAvailableServices(ServiceManagerNode& node, Command& command);

// The normal mode's version record as the last service-table item of the reply.
void AddNormalModeVersionRecord(ServiceManagerNode& node, Command& command,
                                bool neverStoppedListed);
