// The distributed configuration records as a room of the manager: the store's place in the
// node and the path of its file.
#pragma once

#include <string>

class DistConfigMgr;
class ServiceManagerNode;

// "dcfgmgr.dat" in the data directory of the process's command line.
std::string DistConfigStorePath();

// The node's store; null when the node was built without prestart (it has none then).
DistConfigMgr* NodeDistConfigMgr(ServiceManagerNode& node);
