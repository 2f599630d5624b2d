// Every message identifier in the system, in one table: the ones the queues give a meaning to,
// and the private ones each component posts to its own windows and threads, so that no two
// components ever pick the same number.
#pragma once

#include <cstdint>

namespace plat {

// Meanings the queues know.
inline constexpr uint32_t kMsgNull = 0x0000;
inline constexpr uint32_t kMsgQuit = 0x0012;
inline constexpr uint32_t kMsgTimer = 0x0113;
// The first identifiers free for a program's own use: kMsgUser for messages between programs,
// kMsgApp for messages private to one.
inline constexpr uint32_t kMsgUser = 0x0400;
inline constexpr uint32_t kMsgApp = 0x8000;

// Private identifiers, each with the component that owns it. Add new ones here.
// The bus: a message for a node, posted to the hidden window of the node's thread.
inline constexpr uint32_t kMsgBusDeliver = kMsgApp + 0x51;
// The Java bridge (nodeglue): work handed to its receive thread's hidden window, which is never
// published. Create a node (the number the bridge has always used), close one, end the thread.
inline constexpr uint32_t kMsgBridgeCreateNode = kMsgUser + 0x7B;
inline constexpr uint32_t kMsgBridgeCloseNode = kMsgUser + 0x7C;
inline constexpr uint32_t kMsgBridgeEndThread = kMsgUser + 0x7D;

}  // namespace plat
