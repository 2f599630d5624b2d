// Command: one request between two bus nodes and its reply (codes, parameters as byte blocks,
// addresses, sequence, time-out), and how it becomes a message and is read back from one.
#pragma once

#include <cstddef>
#include <cstdint>

// Return codes that the runtime itself sets; every other code comes from the answering handler.
inline constexpr uint32_t RC_TIMED_OUT = 0xFFFF0002;
inline constexpr uint32_t RC_NO_NODE = 0xFFFF0006;
inline constexpr uint32_t RC_NO_MESSAGE = 0xFFFF0007;
inline constexpr uint32_t RC_ENQUEUE_FAILED = 0xFFFF1100;

inline constexpr uint32_t kDefaultCommandTimeout = 15000;

// Parameter blocks live on the general heap; callers that adopt or take blocks use these.
void* AllocateParmBlock(size_t size);
void FreeParmBlock(void* block);  // null is fine

class Command {
 public:
  explicit Command(uint32_t commandCode);
  Command(const Command& other);
  Command& operator=(const Command&) = delete;
  virtual ~Command();

  // A new message (from AllocMessageBuffer) carrying this command as a request; takes a new
  // sequence number. Null when the message cannot be allocated.
  virtual uint8_t* BuildRequest();
  // The reply message: return code and output parameters under the same sequence. Null when
  // it cannot be allocated.
  virtual uint8_t* BuildReply();
  // Called by the node when a command it sent has its reply, timed out or failed.
  virtual void Completed() {}

  uint32_t CommandCode() const { return commandCode_; }
  uint32_t ReturnCode() const { return returnCode_; }
  void SetReturnCode(uint32_t code) { returnCode_ = code; }

  // Copies are stored; null clears.
  const char* DestinationAddress() const { return destination_; }
  void SetDestinationAddress(const char* address);
  const char* ReturnAddress() const { return returnAddress_; }
  void SetReturnAddress(const char* address);

  uint32_t InputParmCount() const { return inputs_.count; }
  const void* InputParm(uint32_t i) const { return inputs_.Data(i); }
  uint32_t InputParmLength(uint32_t i) const { return inputs_.Length(i); }
  // Appends a heap copy of the bytes; returns the new parameter's index.
  uint32_t AddInputParm(const void* data, uint32_t length);
  // Appends the caller's block (from AllocateParmBlock) and takes ownership of it.
  uint32_t AdoptInputParm(void* block, uint32_t length);
  // Hands block i to the caller and leaves (null, 0) in its place; the count stays.
  void* TakeInputParm(uint32_t i, uint32_t* length);

  uint32_t OutputParmCount() const { return outputs_.count; }
  const void* OutputParm(uint32_t i) const { return outputs_.Data(i); }
  uint32_t OutputParmLength(uint32_t i) const { return outputs_.Length(i); }
  uint32_t AddOutputParm(const void* data, uint32_t length);
  uint32_t AdoptOutputParm(void* block, uint32_t length);
  void* TakeOutputParm(uint32_t i, uint32_t* length);

  uint32_t Timeout() const { return timeout_; }
  void SetTimeout(uint32_t ms) { timeout_ = ms; }

  void SetReplyDeferred() { flags_ |= kFlagReplyDeferred; }
  bool IsReplyDeferred() const { return (flags_ & kFlagReplyDeferred) != 0; }
  // Input blocks are released as soon as BuildRequest has copied them (large uploads).
  void SetReleaseInputsWhenSent() { flags_ |= kFlagReleaseInputs; }

  uint32_t Sequence() const { return sequence_; }
  void AssignSequence();

  uint8_t Attribute() const { return static_cast<uint8_t>(attribute_); }
  void SetAttribute(uint32_t value) { attribute_ = value & 0xFF; }

  // Reads a received request of `size` bytes: this end becomes the return address and the
  // requester the destination, so the reply goes back to it. False for a reply or a message
  // whose fields do not fit; the inputs are cleared either way.
  bool ParseRequest(const void* message, size_t size);
  // Reads the reply to this command: false, with return code 0 and no outputs, when it is not
  // a reply, its sequence differs, or its fields do not fit.
  bool ParseReply(const void* message, size_t size);

 protected:
  // Kind byte of the messages that BuildRequest and BuildReply make.
  uint8_t* BuildMessage(uint8_t kind, uint32_t code, bool asRequest);

 private:
  static constexpr uint32_t kFlagReplyDeferred = 1;
  static constexpr uint32_t kFlagReleaseInputs = 2;

  // A growable table of owned parameter blocks.
  struct ParmList {
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t* lengths = nullptr;
    void** data = nullptr;

    const void* Data(uint32_t i) const { return i < count ? data[i] : nullptr; }
    uint32_t Length(uint32_t i) const { return i < count ? lengths[i] : 0; }
    uint32_t Adopt(void* block, uint32_t length);
    void* Take(uint32_t i, uint32_t* length);
    void Clear();  // releases every block; keeps the arrays
    void Free();   // and the arrays too
    void CopyFrom(const ParmList& other);
  };

  uint32_t commandCode_;
  uint32_t returnCode_ = 0;
  ParmList inputs_;
  ParmList outputs_;
  char* returnAddress_ = nullptr;
  char* destination_ = nullptr;
  uint32_t sequence_ = 0;
  uint32_t timeout_ = kDefaultCommandTimeout;
  uint32_t flags_ = 0;
  uint32_t attribute_ = 0;
};

// A command whose request travels as an authorization request (kind 2) and whose reply as an
// authorization reply (kind 3). Any live node answers it with return code 0.
class SendAuthorizationCommand : public Command {
 public:
  using Command::Command;
  ~SendAuthorizationCommand() override;
  uint8_t* BuildRequest() override;
  uint8_t* BuildReply() override;
};
