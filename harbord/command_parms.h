// Reading a received command's input parameters, which are outside input: nothing is read
// beyond a parameter, and a text ends at its first zero byte or at the parameter's end.
#pragma once

#include <cstdint>
#include <string>

#include "noderuntime/command.h"

// The text of input parameter `index`: its bytes up to the first zero, or all of them when it
// has none. Empty when the parameter is missing or empty.
std::string InputText(const Command& command, uint32_t index);

// A little-endian int32 at `offset` of input parameter `index`. False when the parameter is
// missing or too short to hold it.
bool InputInt32(const Command& command, uint32_t index, uint32_t offset, int32_t* value);
