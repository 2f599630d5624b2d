// The files that make a node name live on the bus: "<name>.sock", where the owner listens,
// and "<name>.lock", held locked by the owner for the node's whole life so that the kernel
// frees the name the moment the owner dies.
#pragma once

#include <string>

namespace qoripc {

struct NodePaths {
  std::string socket;
  std::string lock;
};

// Paths of a node name in <runtime>/bus/. False when the runtime directory is unusable or too
// long for a socket path.
bool NodePathsOf(const char* name, NodePaths* paths);

// A taken node name: the held lock and the listening socket.
struct TakenName {
  int lockFd = -1;
  int listenFd = -1;
  NodePaths paths;
};

// Takes the name for this process: locks it (false while a live node holds it), clears a
// socket left by a dead owner, and listens. The listening socket is non-blocking.
bool TakeNodeName(const char* name, TakenName* taken);

// Gives the name back: the socket file goes first, so that nobody connects to a node that is
// going away, then the lock.
void ReleaseNodeName(TakenName* taken);

// True while some process holds the name.
bool NodeNameLive(const char* name);

}  // namespace qoripc
