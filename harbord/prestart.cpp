// The prestart thread: the configured services created and started, then the held requests.
#include "harbord/prestart.h"

#include "harbord/manager_node.h"

int PrestartServicesThread(ServiceManagerNode& node, const PrestartSources& sources) {
  node.processPostponedCmds();  // TODO(skeleton)
  return 0;
}

std::vector<std::vector<uint8_t>> LoadJavaSubagentRecords(const std::string& extensionsDirectory) {
  return {};  // TODO(skeleton)
}

bool ReadServiceRecords(const std::string& binDirectory,
                        std::vector<std::vector<uint8_t>>* records) {
  return false;  // TODO(skeleton)
}
