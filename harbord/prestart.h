// The prestart: reads the configured services ("svcmgr.ini" and the subagent property files),
// creates them in the service table and starts those marked for start-up, then lets the
// manager node answer the requests held meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stores/service_record.h"

class ServiceManagerNode;
class ServiceTable;
struct PrestartSources;

// At most this many records of "svcmgr.ini" become services.
inline constexpr size_t kMaxConfiguredServices = 50;

// The body of the prestart thread: every step, then node.processPostponedCmds(). Returns 0.
int PrestartServicesThread(ServiceManagerNode& node, const PrestartSources& sources);

// The subagent records of every "*.QORSubagent" file of extensionsDirectory (a zeroed record
// with the name and, for "prestart:true", SVC_PRELOADED), in file-name order, then in the
// order of their numbers, which end at the first number without a value.
std::vector<ServiceRecord> LoadJavaSubagentRecords(const std::string& extensionsDirectory);

// Reads "svcmgr.ini" of binDirectory (which ends in '/'): the first kMaxConfiguredServices
// records in the store's directory order; a record that cannot be read is skipped and logged.
// False when the store cannot be opened.
bool ReadServiceRecords(const std::string& binDirectory, std::vector<ServiceRecord>* records);
