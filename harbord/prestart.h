// The prestart: reads the configured services ("svcmgr.ini" and the subagent property files),
// creates them in the service table and starts those marked for start-up, then lets the
// manager node answer the requests held meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ServiceManagerNode;
class ServiceTable;
struct PrestartSources;

// At most this many records of "svcmgr.ini" become services.
inline constexpr size_t kMaxConfiguredServices = 50;

// The body of the prestart thread: every step, then node.processPostponedCmds(). Returns 0.
int PrestartServicesThread(ServiceManagerNode& node, const PrestartSources& sources);

// The subagent records of every "*.QORSubagent" file of extensionsDirectory, each a zeroed
// 193-byte record with the name and, for "prestart:true", SVC_PRELOADED; in file order, then
// in the order of their numbers.
std::vector<std::vector<uint8_t>> LoadJavaSubagentRecords(const std::string& extensionsDirectory);

// Reads "svcmgr.ini" of binDirectory: up to kMaxConfiguredServices records in the store's
// directory order, each as a 193-byte zero-filled block. False when the store cannot be opened.
bool ReadServiceRecords(const std::string& binDirectory,
                        std::vector<std::vector<uint8_t>>* records);
