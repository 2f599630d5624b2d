// Command and the message format: the exact bytes of built messages, parsing them back, the
// parameter tables, sequence numbers, and messages whose fields do not fit.
#include "noderuntime/command.h"
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "noderuntime/message_format.h"
#include "qoripc/qoripc.h"

namespace {

using namespace msgfmt;

// A message owned by the test; FreeMessageBuffer on destruction.
struct Message {
  // The message pointer is adopted as built; the destructor hands it back with FreeMessageBuffer,
  // so a test never frees a built message itself.
  explicit Message(uint8_t* m) : bytes(m) {}
  ~Message() { FreeMessageBuffer(bytes); }
  // The total length is the message's first field, a little-endian 32-bit value at byte 0, so
  // size() needs bytes to be non-null.
  uint32_t size() const { return plat::LoadLe32(bytes); }
  // The vector outlives the buffer, which is why ValidRequest can return it after its Message has
  // freed the original.
  std::vector<uint8_t> Copy() const { return std::vector<uint8_t>(bytes, bytes + size()); }
  uint8_t* bytes;
};

// Worked layout: the header is 32 bytes, and each empty address is a single zero byte (length 1).
// The return address sits at 32 and the destination at 33. With no parameters, the lengths table
// and the data both start at the end, 34, which is also the total.
TEST(MessageFormat, EmptyCommandBuildsHeaderAndTwoEmptyAddresses) {
  Command command(12);
  Message m(command.BuildRequest());
  ASSERT_NE(m.bytes, nullptr);
  EXPECT_EQ(m.size(), 34u);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffHeaderLength), 32);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffReturnLength), 1);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffReturnOffset), 32);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffDestLength), 1);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffDestOffset), 33);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffParmCount), 0);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffParmLengthsOffset), 34);
  EXPECT_EQ(plat::LoadLe16(m.bytes + kOffParmDataOffset), 34);
  EXPECT_EQ(m.bytes[32], 0);
  EXPECT_EQ(m.bytes[33], 0);
}

// Worked layout: "A" takes 2 bytes at 32 and "SvcMgr" takes 7 at 34, so the addresses end at 41.
// One 4-byte length entry runs from 41 to 45 and its 4 data bytes from 45 to 49. Code 257 is
// 0x101, and attribute 0x1A5 is masked to 0xA5.
TEST(MessageFormat, RequestFieldsSitAtTheirOffsets) {
  Command command(257);
  command.SetReturnAddress("A");
  command.SetDestinationAddress("SvcMgr");
  command.SetAttribute(0x1A5);
  const uint8_t parm[4] = {1, 2, 3, 4};
  command.AddInputParm(parm, 4);
  Message m(command.BuildRequest());
  ASSERT_NE(m.bytes, nullptr);
  // The expected array covers the header up to the sequence. The sequence differs on every build,
  // so it is compared on its own below.
  const uint8_t expected[] = {
      49,   0,    0,  0,  // total length
      32,   0,            // header length
      0,                  // kind: request
      0xA5,               // attribute, low 8 bits
      2,    0,    32, 0,  // return address: length, offset
      7,    0,    34, 0,  // destination address: length, offset
      0,    0,            // step
      0x01, 0x01, 0,  0,  // code 257, unaligned
      1,    0,            // parameter count
      41,   0,    45, 0,  // lengths offset, data offset
  };
  // The size is asserted first so that the memcmp calls never read past a shorter buffer.
  ASSERT_EQ(m.size(), 49u);
  EXPECT_EQ(0, std::memcmp(m.bytes, expected, sizeof expected));
  EXPECT_EQ(plat::LoadLe32(m.bytes + kOffSequence), command.Sequence());
  // Both addresses are stored back to back, each with its terminating zero, and their stored
  // lengths count that zero.
  EXPECT_EQ(0, std::memcmp(m.bytes + 32, "A\0SvcMgr\0", 9));
  // Entries of the lengths table are 32-bit little-endian values, one per parameter.
  EXPECT_EQ(plat::LoadLe32(m.bytes + 41), 4u);
  EXPECT_EQ(0, std::memcmp(m.bytes + 45, parm, 4));
}

TEST(Command, RequestAndReplyTravelBetweenBothEnds) {
  Command asked(300);
  asked.SetReturnAddress("client");
  asked.SetDestinationAddress("server");
  // The length 6 includes the terminator, so the received copy can be compared as a C string.
  asked.AddInputParm("hello", 6);
  // A zero-length parameter still counts and travels.
  asked.AddInputParm("", 0);
  Message request(asked.BuildRequest());

  Command received(0);
  // The received command swaps the addresses, so a reply built from it goes back to "client".
  ASSERT_TRUE(received.ParseRequest(request.bytes, request.size()));
  EXPECT_EQ(received.CommandCode(), 300u);
  EXPECT_EQ(received.Sequence(), asked.Sequence());
  // The receiving end is addressed to answer the requester.
  EXPECT_STREQ(received.ReturnAddress(), "server");
  EXPECT_STREQ(received.DestinationAddress(), "client");
  ASSERT_EQ(received.InputParmCount(), 2u);
  EXPECT_STREQ(static_cast<const char*>(received.InputParm(0)), "hello");
  EXPECT_EQ(received.InputParmLength(1), 0u);

  received.SetReturnCode(0xABCD);
  received.AddOutputParm("out", 3);
  Message reply(received.BuildReply());
  ASSERT_NE(reply.bytes, nullptr);
  EXPECT_EQ(reply.bytes[kOffKind], kKindReply);

  // The reply carries the sequence that asked took in BuildRequest, because received copied it in
  // ParseRequest; that match is what lets ParseReply accept it.
  ASSERT_TRUE(asked.ParseReply(reply.bytes, reply.size()));
  EXPECT_EQ(asked.ReturnCode(), 0xABCDu);
  EXPECT_STREQ(asked.DestinationAddress(), "server");  // names who answered
  ASSERT_EQ(asked.OutputParmCount(), 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(asked.OutputParm(0)), 3), "out");
}

TEST(Command, ParsersRefuseTheWrongKindOrSequenceAndLeaveTheClearedState) {
  Command asked(1);
  Message request(asked.BuildRequest());
  Command other(2);
  other.AddOutputParm("x", 1);
  other.SetReturnCode(5);
  // A request is not a reply.
  EXPECT_FALSE(other.ParseReply(request.bytes, request.size()));
  // A refused parse still resets the return code and drops the outputs that were set beforehand.
  EXPECT_EQ(other.ReturnCode(), 0u);
  EXPECT_EQ(other.OutputParmCount(), 0u);

  Command server(0);
  ASSERT_TRUE(server.ParseRequest(request.bytes, request.size()));
  server.SetReturnCode(9);
  server.AddOutputParm("y", 1);
  Message reply(server.BuildReply());
  // A reply is not a request.
  Command notRequest(0);
  notRequest.AddInputParm("z", 1);
  // The reply kind is refused here, and the input added before is cleared even so.
  EXPECT_FALSE(notRequest.ParseRequest(reply.bytes, reply.size()));
  EXPECT_EQ(notRequest.InputParmCount(), 0u);
  // A reply to another sequence.
  Command stranger(1);
  // stranger takes a number of its own, so the reply's sequence differs from it and the reply is
  // refused.
  stranger.AssignSequence();
  stranger.AddOutputParm("w", 1);
  EXPECT_FALSE(stranger.ParseReply(reply.bytes, reply.size()));
  EXPECT_EQ(stranger.ReturnCode(), 0u);
  EXPECT_EQ(stranger.OutputParmCount(), 0u);
}

TEST(Command, TakenParametersLeaveEmptyEntriesAndTheCountStays) {
  Command command(1);
  command.AddInputParm("abcd", 4);
  // The length starts at 99 so the test can see that Take writes it.
  uint32_t length = 99;
  void* block = command.TakeInputParm(0, &length);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, 4u);
  FreeParmBlock(block);
  // A second take of the same index finds the emptied entry: it returns null and writes length 0.
  EXPECT_EQ(command.TakeInputParm(0, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(command.InputParmCount(), 1u);
  // Out-of-range indexes give null and 0 instead of reading past the tables.
  EXPECT_EQ(command.TakeInputParm(5, &length), nullptr);
  EXPECT_EQ(command.InputParm(7), nullptr);
  EXPECT_EQ(command.InputParmLength(7), 0u);
  // An emptied entry still travels, as a parameter of length 0.
  Message m(command.BuildRequest());
  Command received(0);
  ASSERT_TRUE(received.ParseRequest(m.bytes, m.size()));
  ASSERT_EQ(received.InputParmCount(), 1u);
  EXPECT_EQ(received.InputParmLength(0), 0u);
}

// Forty entries start from an empty table, so the arrays must grow several times while keeping the
// order of the entries.
TEST(Command, ManyParametersGrowTheTablesAndKeepTheirOrder) {
  Command command(1);
  for (uint32_t i = 0; i < 40; ++i) {
    void* block = AllocateParmBlock(4);
    // The value is written and read back with memcpy in native order on both sides, so byte order
    // plays no part here.
    std::memcpy(block, &i, 4);
    // The index returned equals i because adopting only appends. The command owns each block from
    // here on, so the test frees none of them.
    EXPECT_EQ(command.AdoptInputParm(block, 4), i);
  }
  Message m(command.BuildRequest());
  Command received(0);
  ASSERT_TRUE(received.ParseRequest(m.bytes, m.size()));
  ASSERT_EQ(received.InputParmCount(), 40u);
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t value = 0;
    std::memcpy(&value, received.InputParm(i), 4);
    EXPECT_EQ(value, i);
  }
}

TEST(Command, CopyIsDeepAndReleasingInputsOnSendEmptiesThem) {
  auto original = std::make_unique<Command>(7);
  original->SetDestinationAddress("dest");
  original->AddInputParm("in", 2);
  original->AddOutputParm("out", 3);
  original->SetTimeout(1234);
  original->SetReplyDeferred();
  Command copy(*original);
  // The original is destroyed before the copy is read, so any block or address the two still
  // shared would be read after release and caught under the sanitizers.
  original.reset();  // the copy owns nothing of the original
  EXPECT_STREQ(copy.DestinationAddress(), "dest");
  EXPECT_EQ(std::string(static_cast<const char*>(copy.InputParm(0)), 2), "in");
  EXPECT_EQ(std::string(static_cast<const char*>(copy.OutputParm(0)), 3), "out");
  EXPECT_EQ(copy.Timeout(), 1234u);
  EXPECT_TRUE(copy.IsReplyDeferred());

  copy.SetReleaseInputsWhenSent();
  Message m(copy.BuildRequest());
  // Releasing the inputs empties the entry but keeps the count at 1. The message already holds the
  // bytes, so the receiver still gets "in".
  EXPECT_EQ(copy.InputParmCount(), 1u);
  EXPECT_EQ(copy.InputParm(0), nullptr);
  Command received(0);
  ASSERT_TRUE(received.ParseRequest(m.bytes, m.size()));
  EXPECT_EQ(std::string(static_cast<const char*>(received.InputParm(0)), 2), "in");
}

TEST(Command, EverySentRequestTakesANewSequenceNumber) {
  Command command(1);
  Message first(command.BuildRequest());
  const uint32_t a = command.Sequence();
  Message second(command.BuildRequest());
  const uint32_t b = command.Sequence();
  // Two builds on the same command differ by exactly one.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(plat::LoadLe32(first.bytes + kOffSequence), a);
  EXPECT_EQ(plat::LoadLe32(second.bytes + kOffSequence), b);
  // The reply keeps the number it answers.
  Command server(0);
  ASSERT_TRUE(server.ParseRequest(second.bytes, second.size()));
  Message reply(server.BuildReply());
  EXPECT_EQ(plat::LoadLe32(reply.bytes + kOffSequence), b);
}

// Address lengths and parameter counts are 16-bit header fields, so 70000 cannot be stored and
// BuildRequest returns null instead of a message.
TEST(Command, CommandsThatTheHeaderCannotHoldAreNotBuilt) {
  Command longAddress(1);
  longAddress.SetDestinationAddress(std::string(70000, 'n').c_str());
  EXPECT_EQ(longAddress.BuildRequest(), nullptr);

  Command manyParms(1);
  // Adopting null blocks of length 0 is allowed and only grows the count.
  for (int i = 0; i < 70000; ++i) manyParms.AdoptInputParm(nullptr, 0);
  EXPECT_EQ(manyParms.BuildRequest(), nullptr);
}

TEST(Command, AuthorizationCommandTravelsAsKindTwoAndIsAnsweredAsKindThree) {
  SendAuthorizationCommand auth(0);
  auth.SetReturnAddress("a");
  auth.SetDestinationAddress("b");
  Message request(auth.BuildRequest());
  EXPECT_EQ(request.bytes[kOffKind], kKindAuthRequest);
  // BuildReply here needs no parsed request; the override alone fixes the kind byte.
  Message reply(auth.BuildReply());
  EXPECT_EQ(reply.bytes[kOffKind], kKindAuthReply);
}

// ---- checking received messages ----

std::vector<uint8_t> ValidRequest() {
  // Worked layout: "from" takes 5 bytes at 32 and "to" takes 3 at 37. The lengths table holds two
  // entries from 40 to 48, and the data runs 48 to 57 ("one" 3 bytes, "second" 6), so the total is
  // 57. The cases below break one field of this layout each.
  Command command(3);
  command.SetReturnAddress("from");
  command.SetDestinationAddress("to");
  command.AddInputParm("one", 3);
  command.AddInputParm("second", 6);
  Message m(command.BuildRequest());
  return m.Copy();
}

// Against the 57-byte layout: total 1000 exceeds it and 20 is under the header. Offset 60 lies
// past the end and 8 inside the header. Length 4 stops before the zero of "from", while length 8
// spans "from", its zero and "to". Count 30 needs 120 table bytes from 40. Data at 44 starts
// before the table ends at 48.
TEST(MessageFormat, MessagesWhoseFieldsDoNotFitAreRejected) {
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;
  } cases[] = {
      {"total beyond the buffer", kOffTotalLength, 1000, 4},
      {"total below the header", kOffTotalLength, 20, 4},
      {"header length not 32", kOffHeaderLength, 36, 2},
      {"return address past the end", kOffReturnOffset, 60, 2},
      {"return address inside the header", kOffReturnOffset, 8, 2},
      {"return address without its zero", kOffReturnLength, 4, 2},
      {"return address with a zero inside", kOffReturnLength, 8, 2},
      {"empty address length", kOffDestLength, 0, 2},
      {"destination address past the end", kOffDestLength, 200, 2},
      {"parameter table past the end", kOffParmCount, 30, 2},
      {"parameter lengths inside the header", kOffParmLengthsOffset, 4, 2},
      {"data before the end of the lengths", kOffParmDataOffset, 44, 2},
      {"data offset past the end", kOffParmDataOffset, 0xFFFF, 2},
  };
  // Each case starts from a fresh valid copy, so exactly one field is wrong at a time.
  for (const Case& c : cases) {
    std::vector<uint8_t> m = ValidRequest();
    // Only the total length is a 32-bit field; every other field in the table is 16 bits.
    if (c.width == 4) {
      plat::StoreLe32(m.data() + c.offset, c.value);
    } else {
      plat::StoreLe16(m.data() + c.offset, static_cast<uint16_t>(c.value));
    }
    // An exact-size heap copy: the sanitizer build catches any read past its end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size()]);
    std::memcpy(exact.get(), m.data(), m.size());
    ParsedMessage parsed;
    // Both the format parser and ParseRequest must refuse, so neither accepts a layout the other
    // rejects.
    EXPECT_FALSE(parsed.Parse(exact.get(), m.size())) << c.what;
    Command command(0);
    EXPECT_FALSE(command.ParseRequest(exact.get(), m.size())) << c.what;
  }
}

TEST(MessageFormat, ParameterLengthsThatOverrunTheMessageAreRejected) {
  std::vector<uint8_t> m = ValidRequest();
  // The lengths table starts at 40 in this layout.
  const uint16_t lengths = plat::LoadLe16(m.data() + kOffParmLengthsOffset);
  for (uint32_t bad : {4u, 0xFFFFFFFFu, 0x80000000u}) {
    std::vector<uint8_t> copy = m;
    // With 4, the two lengths cover only 7 of the 9 data bytes. With 0xFFFFFFFF, adding the first
    // length of 3 wraps to 2 in 32-bit arithmetic. 0x80000000 alone overruns the message.
    plat::StoreLe32(copy.data() + lengths + 4, bad);  // the second parameter
    ParsedMessage parsed;
    EXPECT_FALSE(parsed.Parse(copy.data(), copy.size())) << bad;
  }
  // Shorter than its header says: a message cut in transit.
  ParsedMessage parsed;
  // The total field still says 57 but only 56 bytes are offered.
  EXPECT_FALSE(parsed.Parse(m.data(), m.size() - 1));
  // 31 bytes cannot even hold the 32-byte header.
  EXPECT_FALSE(parsed.Parse(m.data(), 31));
  EXPECT_FALSE(parsed.Parse(nullptr, 100));
  // The same ParsedMessage parses the full message after the refusals, so a failed Parse leaves it
  // reusable.
  EXPECT_TRUE(parsed.Parse(m.data(), m.size()));
  EXPECT_EQ(parsed.Parm(1).length, 6u);
  // Index 2 is past the two parameters, which gives null data instead of a read past the table.
  EXPECT_EQ(parsed.Parm(2).data, nullptr);
}

}  // namespace
