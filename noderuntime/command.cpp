// Command: parameter tables, and turning a command into bus messages and back.
#include "noderuntime/command.h"
#include "platform/byte_order.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "noderuntime/message_format.h"
#include "noderuntime/owned_text.h"
#include "platform/process_info.h"
#include "qoripc/qoripc.h"

namespace {

// One counter per process, started at the tick count so that numbers of a restarted
// process are unlikely to meet replies meant for its predecessor.
std::atomic<uint32_t> g_nextSequence{plat::TickCount()};

constexpr uint32_t kParmGrowth = 16;

// Returns null when the allocation fails. Otherwise the block holds length copied bytes.
void* CopyBlock(const void* data, uint32_t length) {
  // A zero-length parameter still gets a block, so that "present but empty" stays distinct
  // from a taken entry.
  void* block = AllocateParmBlock(length ? length : 1);
  if (block && length) std::memcpy(block, data, length);
  return block;
}

}  // namespace

void* AllocateParmBlock(size_t size) {
  // A size of 0 becomes 1, so malloc is never asked for zero bytes and a successful empty block is
  // not null.
  return std::malloc(size ? size : 1);
}

void FreeParmBlock(void* block) {
  if (block) std::free(block);
}

// ---- ParmList ----

uint32_t Command::ParmList::Adopt(void* block, uint32_t length) {
  // The arrays grow 16 slots at a time: capacity goes 0, 16, 32 and so on.
  if (count == capacity) {
    const uint32_t grown = capacity + kParmGrowth;
    auto* newLengths = static_cast<uint32_t*>(std::realloc(lengths, grown * sizeof(uint32_t)));
    // Each array is replaced only when its own realloc succeeded, so a failed realloc leaves the
    // old array in place and valid.
    if (newLengths) lengths = newLengths;
    auto* newData = static_cast<void**>(std::realloc(data, grown * sizeof(void*)));
    if (newData) data = newData;
    if (!newLengths || !newData) {
      // Out of memory: the block is ours now, so it must not leak.
      FreeParmBlock(block);
      // The count is returned unchanged, which is an index that no entry holds yet.
      return count;
    }
    capacity = grown;
  }
  lengths[count] = length;
  data[count] = block;
  // Returns the new entry's index, then counts it.
  return count++;
}

void* Command::ParmList::Take(uint32_t i, uint32_t* length) {
  if (i >= count) {
    if (length) *length = 0;
    return nullptr;
  }
  void* block = data[i];
  if (length) *length = lengths[i];
  // The slot stays, emptied, so later indices do not move. Clear and Free pass its null to
  // FreeParmBlock, which ignores it.
  data[i] = nullptr;
  lengths[i] = 0;
  return block;
}

void Command::ParmList::Clear() {
  for (uint32_t i = 0; i < count; ++i) FreeParmBlock(data[i]);
  // The arrays and capacity are kept for reuse. Free releases them.
  count = 0;
}

void Command::ParmList::Free() {
  Clear();
  std::free(lengths);
  std::free(data);
  lengths = nullptr;
  data = nullptr;
  capacity = 0;
}

void Command::ParmList::CopyFrom(const ParmList& other) {
  for (uint32_t i = 0; i < other.count; ++i) {
    // A taken, null entry is copied as null with length 0, so indices in the copy match the
    // original.
    Adopt(other.data[i] ? CopyBlock(other.data[i], other.lengths[i]) : nullptr,
          other.data[i] ? other.lengths[i] : 0);
  }
}

// ---- Command ----

Command::Command(uint32_t commandCode) : commandCode_(commandCode) {}

// The copy gets its own addresses and parameter blocks, so each destructor frees only what it
// owns.
Command::Command(const Command& other)
    : commandCode_(other.commandCode_),
      returnCode_(other.returnCode_),
      returnAddress_(DuplicateText(other.returnAddress_)),
      destination_(DuplicateText(other.destination_)),
      sequence_(other.sequence_),
      timeout_(other.timeout_),
      flags_(other.flags_),
      attribute_(other.attribute_) {
  inputs_.CopyFrom(other.inputs_);
  outputs_.CopyFrom(other.outputs_);
}

Command::~Command() {
  inputs_.Free();
  outputs_.Free();
  std::free(returnAddress_);
  std::free(destination_);
}

void Command::SetDestinationAddress(const char* address) {
  // The copy is made before the free, so passing destination_ itself works, as with
  // SetReturnAddress.
  char* copy = DuplicateText(address);
  std::free(destination_);
  destination_ = copy;
}

void Command::SetReturnAddress(const char* address) {
  // The node passes its own name, which may be this very string.
  char* copy = DuplicateText(address);
  std::free(returnAddress_);
  returnAddress_ = copy;
}

uint32_t Command::AddInputParm(const void* data, uint32_t length) {
  return inputs_.Adopt(CopyBlock(data, length), length);
}
uint32_t Command::AdoptInputParm(void* block, uint32_t length) {
  return inputs_.Adopt(block, length);
}
void* Command::TakeInputParm(uint32_t i, uint32_t* length) {
  return inputs_.Take(i, length);
}

uint32_t Command::AddOutputParm(const void* data, uint32_t length) {
  return outputs_.Adopt(CopyBlock(data, length), length);
}
uint32_t Command::AdoptOutputParm(void* block, uint32_t length) {
  return outputs_.Adopt(block, length);
}
void* Command::TakeOutputParm(uint32_t i, uint32_t* length) {
  return outputs_.Take(i, length);
}

void Command::AssignSequence() {
  // fetch_add returns the previous value and wraps modulo 2^32.
  sequence_ = g_nextSequence.fetch_add(1);
}

uint8_t* Command::BuildRequest() {
  // Each request build takes a fresh sequence. BuildReply keeps the one that ParseRequest read,
  // and ParseReply compares against the request's sequence.
  AssignSequence();
  return BuildMessage(msgfmt::kKindRequest, commandCode_, true);
}

uint8_t* Command::BuildReply() {
  return BuildMessage(msgfmt::kKindReply, returnCode_, false);
}

uint8_t* Command::BuildMessage(uint8_t kind, uint32_t code, bool asRequest) {
  using namespace msgfmt;
  // Requests carry the input parameters and replies carry the output parameters.
  ParmList& parms = asRequest ? inputs_ : outputs_;
  const char* ret = returnAddress_ ? returnAddress_ : "";
  const char* dst = destination_ ? destination_ : "";
  uint64_t parmBytes = 0;
  // The lengths are summed in 64 bits, so many large parameters cannot wrap before LayOutHeader
  // judges them.
  for (uint32_t i = 0; i < parms.count; ++i) parmBytes += parms.lengths[i];
  // The header holds lengths and offsets in 16 bits and the total in 32: a command that does
  // not fit is refused rather than sent with truncated fields.
  MessageHeader h;
  if (!LayOutHeader(std::strlen(ret) + 1, std::strlen(dst) + 1, parms.count, parmBytes, &h)) {
    return nullptr;
  }
  h.kind = kind;
  h.attribute = static_cast<uint8_t>(attribute_);
  h.code = code;
  h.sequence = sequence_;

  auto* m = static_cast<uint8_t*>(AllocMessageBuffer(h.totalLength));
  if (!m) return nullptr;
  EncodeHeader(h, m);
  EncodeAddresses(h, ret, dst, m);

  // With kFlagReleaseInputs, each input block is freed right after it is copied, leaving a null
  // entry of length 0. A later BuildRequest then sends that parameter with length 0.
  const bool release = asRequest && (flags_ & kFlagReleaseInputs);
  uint8_t* p = m + h.parmDataOffset;
  for (uint32_t i = 0; i < parms.count; ++i) {
    // Example: lengths 3 and 5 are stored at parmLengthsOffset and parmLengthsOffset + 4, and
    // their bytes at parmDataOffset and parmDataOffset + 3.
    plat::StoreLe32(m + h.parmLengthsOffset + 4 * i, parms.lengths[i]);
    if (parms.lengths[i]) std::memcpy(p, parms.data[i], parms.lengths[i]);
    p += parms.lengths[i];
    if (release) {
      FreeParmBlock(parms.data[i]);
      parms.data[i] = nullptr;
      parms.lengths[i] = 0;
    }
  }
  return m;
}

namespace {

// Copies of every parameter of a checked message, in order, into a parameter table.
template <typename AdoptFn>
void AdoptCopies(const msgfmt::ParsedMessage& parsed, AdoptFn adopt) {
  const uint8_t* p = parsed.FirstParmData();
  for (uint32_t i = 0; i < parsed.parmCount; ++i) {
    const uint32_t length = parsed.ParmLength(i);
    adopt(CopyBlock(p, length), length);
    p += length;
  }
}

}  // namespace

bool Command::ParseRequest(const void* message, size_t size) {
  // The command is reset first, so a message that fails to parse leaves no old inputs or code
  // behind.
  inputs_.Clear();
  commandCode_ = 0;
  flags_ = 0;
  timeout_ = kDefaultCommandTimeout;
  msgfmt::ParsedMessage parsed;
  if (!parsed.Parse(message, size) || msgfmt::IsReplyKind(parsed.kind)) return false;
  commandCode_ = parsed.code;
  sequence_ = parsed.sequence;
  attribute_ = parsed.attribute;
  // The addresses are swapped. The sender's return address becomes this command's destination, so
  // a reply built from it goes back to the sender with the parsed sequence.
  SetReturnAddress(parsed.destinationAddress);
  SetDestinationAddress(parsed.returnAddress);
  AdoptCopies(parsed, [this](void* block, uint32_t length) { inputs_.Adopt(block, length); });
  return true;
}

bool Command::ParseReply(const void* message, size_t size) {
  outputs_.Clear();
  returnCode_ = 0;
  msgfmt::ParsedMessage parsed;
  // A reply is taken only when its kind is a reply and its sequence equals the one this command's
  // request was built with.
  if (!parsed.Parse(message, size) || !msgfmt::IsReplyKind(parsed.kind) ||
      parsed.sequence != sequence_) {
    return false;
  }
  returnCode_ = parsed.code;
  attribute_ = parsed.attribute;
  SetReturnAddress(parsed.destinationAddress);
  SetDestinationAddress(parsed.returnAddress);
  AdoptCopies(parsed, [this](void* block, uint32_t length) { outputs_.Adopt(block, length); });
  return true;
}

// ---- SendAuthorizationCommand ----

SendAuthorizationCommand::~SendAuthorizationCommand() = default;

uint8_t* SendAuthorizationCommand::BuildRequest() {
  AssignSequence();
  // The same layout as a plain request, under the authorization request kind.
  return BuildMessage(msgfmt::kKindAuthRequest, CommandCode(), true);
}

uint8_t* SendAuthorizationCommand::BuildReply() {
  // The same layout as a plain reply, under the authorization reply kind.
  return BuildMessage(msgfmt::kKindAuthReply, ReturnCode(), false);
}
