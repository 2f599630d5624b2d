// The checks a send makes of Java's bytes, and the text of a refused message, on messages
// built by the node runtime.
#include "nodeglue/send_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/message_format.h"
#include "platform/byte_order.h"
#include "qoripc/qoripc.h"

namespace {

using nodeglue::EnqueueFailureText;
using nodeglue::MessageLengthProblem;
using nodeglue::SendRangeProblem;

// Builds a real request through Command. It copies exactly the total length stored at offset 0,
// then frees the bus buffer.
std::vector<uint8_t> Request(const char* from, const char* to, uint32_t code) {
  Command command(code);
  if (from) command.SetReturnAddress(from);
  if (to) command.SetDestinationAddress(to);
  // "hi" with its terminating zero: one 3-byte input parameter, so the message has a parameter
  // body.
  command.AddInputParm("hi", 3);
  uint8_t* message = command.BuildRequest();
  std::vector<uint8_t> bytes(message, message + plat::LoadLe32(message));
  FreeMessageBuffer(message);
  return bytes;
}

TEST(SendRange, OnlyRangesInsideTheArrayPass) {
  struct Case {
    int32_t arrayLength, offset, length;
    bool usable;
  };
  // {100, 100, 0} is an empty range at the very end and passes. {100, 50, 51} ends at 101 and
  // fails. The two 0x7FFFFFFF cases overflow int32 and must still fail.
  const Case cases[] = {
      {100, 0, 100, true},         {100, 40, 60, true},
      {100, 100, 0, true},         {100, 101, 0, false},
      {100, -1, 10, false},        {100, 0, -1, false},
      {100, 50, 51, false},        {100, 0x7FFFFFFF, 0x7FFFFFFF, false},
      {100, 1, 0x7FFFFFFF, false}, {0, 0, 0, true},
  };
  for (const Case& c : cases) {
    const std::string problem = SendRangeProblem(c.arrayLength, c.offset, c.length);
    EXPECT_EQ(c.usable, problem.empty())
        << c.arrayLength << " " << c.offset << " " << c.length << ": " << problem;
    if (!c.usable) {
      // Each refusal must name the offset it was given.
      EXPECT_NE(problem.find("offset = " + std::to_string(c.offset)), std::string::npos) << problem;
    }
  }
}

TEST(SendRange, TheMessageMustHoldItsHeaderAndFitItsOwnTotalLength) {
  std::vector<uint8_t> message = Request("J1", "Peer", 300);
  const uint32_t total = static_cast<uint32_t>(message.size());
  EXPECT_EQ("", MessageLengthProblem(message.data(), total));
  // More bytes than the message: the bus reads only its own total.
  message.resize(total + 10);
  // Ten spare bytes after the message pass, because only the message's own total must fit.
  EXPECT_EQ("", MessageLengthProblem(message.data(), total + 10));
  // One byte short of the message's total is refused, as is less than a header.
  EXPECT_NE("", MessageLengthProblem(message.data(), total - 1));
  EXPECT_NE("", MessageLengthProblem(message.data(), msgfmt::kHeaderLength - 1));

  // Every claimed total here must be refused against total + 10 bytes, and the text must echo that
  // total. total + 11 exceeds the data by one byte.
  for (uint32_t claimed : {0u, 31u, total + 11, 0xFFFFFFFFu}) {
    // The total length field sits at offset 0 of the message, as Request's own copy assumes.
    plat::StoreLe32(message.data(), claimed);
    const std::string problem = MessageLengthProblem(message.data(), total + 10);
    EXPECT_NE(problem.find("total length = " + std::to_string(claimed)), std::string::npos)
        << problem;
  }
}

TEST(EnqueueFailure, NamesCommandStepAddressesAndResult) {
  const std::vector<uint8_t> message = Request("J1", "Nobody", 300);
  EXPECT_EQ(
      "Enqueue failed; command = 300, step = 0, destination address = \"Nobody\", return "
      "address = \"J1\", rc = 2",
      EnqueueFailureText(message.data(), QORIPC_E_NO_NODE));
}

TEST(EnqueueFailure, AnAbsentOrBrokenAddressShowsEmpty) {
  // No destination at all: an empty string between the quotes.
  std::vector<uint8_t> message = Request("J1", nullptr, 7);
  // A zero length field makes the address empty whatever its offset says.
  plat::StoreLe16(message.data() + msgfmt::kOffDestLength, 0);
  EXPECT_NE(EnqueueFailureText(message.data(), 1).find("destination address = \"\""),
            std::string::npos);

  // An address offset past the end, or an address without its zero inside the message.
  message = Request("J1", "Peer", 7);
  const uint32_t total = plat::LoadLe32(message.data());
  // An offset at or past the total makes Address give up before reading anything.
  plat::StoreLe16(message.data() + msgfmt::kOffReturnOffset, static_cast<uint16_t>(total + 5));
  EXPECT_NE(EnqueueFailureText(message.data(), 1).find("return address = \"\""), std::string::npos);
  message = Request("J1", "Peer", 7);
  // With no zero left after the header, neither address can end inside the message, so both show
  // empty.
  std::memset(message.data() + msgfmt::kHeaderLength, 'x', total - msgfmt::kHeaderLength);
  const std::string text = EnqueueFailureText(message.data(), 1);
  EXPECT_NE(text.find("destination address = \"\", return address = \"\""), std::string::npos)
      << text;
}

}  // namespace
