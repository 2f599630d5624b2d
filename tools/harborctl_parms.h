// What harborctl's bus commands share: numbers and hex on the command line, input parameters
// from options, a temporary node of a chosen name, and printing parameters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <memory>

class Command;
class ServiceNode;

// Whole-string unsigned number, decimal or 0x-prefixed hex, up to `max`.
bool ParseNumber(const char* text, uint64_t max, uint64_t* value);
// Pairs of hex digits to bytes.
bool ParseHex(const char* text, std::string* bytes);

// Adds one input parameter for an option --text S, --hex H or --u32 N. Returns 1 when the
// option was one of these, 0 when it was not, -1 (after a usage message for `verb`) when
// its value is bad.
int AddInputOption(const char* verb, const char* option, const char* value, Command* command);

// One parameter as "<label> <index>: <n> bytes: <hex>  |<printable>|".
void PrintParm(FILE* out, const char* label, uint32_t index, const uint8_t* data, uint32_t length);

// The name harborctl's node takes on the bus: `chosen` when given, else "harborctl-<pid>".
std::string SenderNodeName(const char* chosen);

// Text in double quotes with JSON escapes.
std::string JsonString(const std::string& text);

// Reads "NODE CODE [--text S|--hex H|--u32 N|--timeout MS]..." from args into a new command
// addressed to NODE. Stops at the first word that is none of these (when stopAtOther; else
// that is a usage error); *used tells how many words were taken. kExitOk or kExitUsage.
int ParseCommandArgs(const char* verb, int argc, char** argv, int* used,
                     std::unique_ptr<Command>* command, bool stopAtOther);

// Sends and waits for the reply. kExitOk when a reply came; otherwise prints why to standard
// error and returns kExitFailed (no reply in time, no such node, the bus refused it).
int SendCommand(ServiceNode& sender, Command& command);

// The service manager's node.
inline constexpr char kManagerNode[] = "SvcMgr";

// Sends the command to the manager from a temporary node named `from` (harborctl's own name
// when null) and waits for the reply within the command's time-out. kExitOk with the reply in
// the command; otherwise prints why and returns kExitNoManager when the manager is not (or no
// longer) on the bus, kExitFailed for any other failure.
int AskManager(Command& command, const char* from = nullptr);

// "return code: N (0x...)" and every output parameter.
void PrintReply(FILE* out, const Command& command);
