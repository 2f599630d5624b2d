// What a send checks of the bytes Java hands it before the bus library reads them, and the
// text that reports a refused message.
#pragma once

#include <cstdint>
#include <string>

namespace nodeglue {

// Why the range [offset, offset + length) of an array of arrayLength bytes cannot be used;
// empty when it can.
std::string SendRangeProblem(int32_t arrayLength, int32_t offset, int32_t length);

// Why the length bytes at message cannot be sent as one message; empty when they can: they
// hold at least a message header, and the message's own total length is at least that header
// and at most length.
std::string MessageLengthProblem(const uint8_t* message, uint32_t length);

// "Enqueue failed; command = ..., step = ..., destination address = "...", return address =
// "...", rc = ..." from the header of a message that passed MessageLengthProblem. An address
// that does not lie inside the message with its terminating zero shows as empty.
std::string EnqueueFailureText(const uint8_t* message, int rc);

}  // namespace nodeglue
