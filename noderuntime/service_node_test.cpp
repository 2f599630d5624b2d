// ServiceNode on the real bus, in one process: sending in every mode, nested deliveries while
// a Send waits, completion, ticks and time-outs, the periodic hook, inactive nodes, deferred
// replies, authorization answers, raw mode, and messages that must be dropped.
#include "noderuntime/service_node.h"
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noderuntime/message_format.h"
#include "platform/message_queue.h"
#include "qoripc/qoripc.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_runtime_dir.h"

namespace {

// Bound at namespace scope so FreshRuntimeDir runs once, during static initialization, before any
// test in this file starts a node.
const std::string& g_runtime = testing_support::FreshRuntimeDir();
using testing_support::PumpUntil;

// A node that records what reaches it. Unless a handler is set, it answers with the command
// code + 1 and its inputs echoed.
class TestNode : public ServiceNode {
 public:
  // The defaults give an ordinary, active node. Tests pass raw=1 for a node that gets the bytes
  // through RawMessageReceived, and active=0 for one that holds requests until SetActive(1).
  explicit TestNode(const char* name, int raw = 0, int active = 1)
      : ServiceNode(name, 1, raw, 0x8000, active) {}

  // When set, it replaces the default echo, and its return value becomes CommandReceived's. A zero
  // return makes the node post the quit message, as the deferred-reply test checks.
  std::function<int(Command*)> handler;
  // Filled before the handler runs, in arrival order, so tests check both which commands were
  // delivered and their order.
  std::vector<uint32_t> handled;
  std::vector<std::vector<uint8_t>> rawMessages;
  int periodicCalls = 0;
  // Periodic returns this; setting it to 0 makes the node post the quit message.
  int periodicResult = 1;

  int CommandReceived(Command* command) override {
    handled.push_back(command->CommandCode());
    if (handler) return handler(command);
    for (uint32_t i = 0; i < command->InputParmCount(); ++i) {
      command->AddOutputParm(command->InputParm(i), command->InputParmLength(i));
    }
    // Command 20 comes back with 21, and command 5 with 6, which the tests below check.
    command->SetReturnCode(command->CommandCode() + 1);
    return 1;
  }
  int Periodic() override {
    ++periodicCalls;
    return periodicResult;
  }
  // The buffer is released at the end of this override, so the param bytes are copied out first.
  void RawMessageReceived(void* message, uint32_t param) override {
    const auto* bytes = static_cast<const uint8_t*>(message);
    rawMessages.emplace_back(bytes, bytes + param);
    FreeMessageBuffer(message);
  }
};

// A command that tells when it completes and when it is destroyed.
struct Tracking {
  // A count rather than a flag, so that a second completion of the same command shows.
  int completed = 0;
  // Taken at completion, so it can still be read after an auto-deleted command is gone.
  uint32_t returnCode = 0;
  bool destroyed = false;
};

// The Tracking it points to must outlive it, because Post with auto-delete may destroy the command
// long before the test reads the results.
class TrackedCommand : public Command {
 public:
  TrackedCommand(uint32_t code, const char* destination, Tracking* tracking)
      : Command(code), tracking_(tracking) {
    SetDestinationAddress(destination);
  }
  ~TrackedCommand() override { tracking_->destroyed = true; }
  void Completed() override {
    ++tracking_->completed;
    tracking_->returnCode = ReturnCode();
  }

 private:
  Tracking* tracking_;
};

// Dispatches until nothing is left that has arrived; true when the quit message came.
bool DrainSeesQuit() {
  plat::Message message;
  bool quit = false;
  while (plat::PeekMessage(&message, true)) {
    if (message.message == plat::kMsgQuit) {
      quit = true;
      // The quit is only noted, not dispatched. Draining goes on, so messages queued after it are
      // still handled.
      continue;
    }
    plat::DispatchMessage(message);
  }
  return quit;
}

TEST(ServiceNode, SendWaitsForTheReplyWhileNestedDeliveriesGoOnOnTheSameThread) {
  TestNode a("A"), b("B"), c("C");
  ASSERT_TRUE(a.IsRegistered() && b.IsRegistered() && c.IsRegistered());
  // B asks C from inside its handler: a Send nested in a delivery nested in A's Send.
  b.handler = [&](Command* command) {
    // B's Send returns only once C has replied, so inner's outputs can be read on the next lines
    // while A's Send is still waiting further out.
    Command inner(50);
    inner.SetDestinationAddress("C");
    inner.AddInputParm(command->InputParm(0), command->InputParmLength(0));
    EXPECT_EQ(b.Send(&inner), 1);
    command->SetReturnCode(inner.ReturnCode());
    command->AddOutputParm(inner.OutputParm(0), inner.OutputParmLength(0));
    return 1;
  };
  Command command(7);
  command.SetDestinationAddress("B");
  command.AddInputParm("data", 4);
  EXPECT_EQ(a.Send(&command), 1);
  // 51 is C's default answer to 50 (50 + 1), passed back by B's handler in place of the 8 that B's
  // default would give.
  EXPECT_EQ(command.ReturnCode(), 51u);
  ASSERT_EQ(command.OutputParmCount(), 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(command.OutputParm(0)), 4), "data");
  EXPECT_STREQ(command.DestinationAddress(), "B");
  // The return address was filled in by A's Send with the sender's name.
  EXPECT_STREQ(command.ReturnAddress(), "A");
  EXPECT_EQ(b.handled, std::vector<uint32_t>{7});
  EXPECT_EQ(c.handled, std::vector<uint32_t>{50});
}

TEST(ServiceNode, OtherThreadsSendThroughANodeAndAreWokenByItsThread) {
  TestNode a("A"), b("B");
  std::atomic<int> finished{0};
  uint32_t viaSend = 0, viaEvent = 0;
  std::thread worker([&] {
    Command first(20);
    first.SetDestinationAddress("B");
    a.Send(&first);  // waits by dispatching this worker's own queue
    viaSend = first.ReturnCode();
    EventSemaphore event;
    Command second(30);
    second.SetDestinationAddress("B");
    // The second form hands the waiting to event; the reply still reaches A and is completed on
    // the main thread.
    a.SendWithEvent(&second, &event);
    viaEvent = second.ReturnCode();
    finished = 1;
  });
  // The replies reach A on this thread, which completes them for the worker.
  EXPECT_TRUE(PumpUntil([&] { return finished.load() == 1; }));
  // Joined only after finished is set, so the pump above has already delivered both replies.
  worker.join();
  EXPECT_EQ(viaSend, 21u);
  EXPECT_EQ(viaEvent, 31u);
}

TEST(ServiceNode, FailedSendsCompleteAtOnceWithTheRuntimesCodes) {
  TestNode a("A");
  Tracking missing;
  TrackedCommand toNobody(1, "nobody", &missing);
  // Send still returns 1 on failure; the command is completed before Send returns, with the code
  // of the failing step.
  EXPECT_EQ(a.Send(&toNobody), 1);
  EXPECT_EQ(missing.completed, 1);
  EXPECT_EQ(toNobody.ReturnCode(), RC_ENQUEUE_FAILED);

  TestNode twin("A");  // the name is taken: this one is not on the bus
  EXPECT_FALSE(twin.IsRegistered());
  Tracking unregistered;
  TrackedCommand fromNowhere(1, "A", &unregistered);
  EXPECT_EQ(twin.Send(&fromNowhere), 1);
  EXPECT_EQ(unregistered.completed, 1);
  EXPECT_EQ(fromNowhere.ReturnCode(), RC_NO_NODE);

  Tracking tooBig;
  // A 70000-character destination gives a request that cannot be built, so the code is
  // RC_NO_MESSAGE rather than an enqueue failure.
  TrackedCommand unbuildable(1, std::string(70000, 'x').c_str(), &tooBig);
  EXPECT_EQ(a.Send(&unbuildable), 1);
  EXPECT_EQ(unbuildable.ReturnCode(), RC_NO_MESSAGE);
  EXPECT_EQ(tooBig.completed, 1);
}

TEST(ServiceNode, PostWithAutoDeleteDestroysTheCommandOnEveryOutcome) {
  TestNode a("A"), b("B"), silent("silent");
  std::vector<Command*> keptBySilent;  // deferred and never answered
  silent.handler = [&](Command* command) {
    command->SetReplyDeferred();
    keptBySilent.push_back(command);
    return 1;
  };

  Tracking replied, timedOut, refused;
  // Post returns without waiting; the second argument 1 lets the node delete the command once it
  // has completed.
  EXPECT_EQ(a.Post(new TrackedCommand(5, "B", &replied), 1, 0), 1);
  auto* slow = new TrackedCommand(6, "silent", &timedOut);
  slow->SetTimeout(300);
  EXPECT_EQ(a.Post(slow, 1, 1), 1);
  EXPECT_EQ(a.Post(new TrackedCommand(7, "nobody", &refused), 1, 0), 1);
  // The enqueue failure completes and deletes the command inside Post, so its return code is read
  // from Tracking.
  EXPECT_TRUE(refused.destroyed);
  EXPECT_EQ(refused.returnCode, RC_ENQUEUE_FAILED);

  // These two are destroyed only later: one after B's reply, the other after 300 ms of ticks with
  // no answer from silent.
  EXPECT_TRUE(PumpUntil([&] { return replied.destroyed && timedOut.destroyed; }));
  EXPECT_EQ(replied.completed, 1);
  EXPECT_EQ(replied.returnCode, 6u);
  EXPECT_EQ(timedOut.completed, 1);
  EXPECT_EQ(timedOut.returnCode, RC_TIMED_OUT);
  EXPECT_EQ(refused.completed, 1);
  // The commands silent deferred were never answered; the test deletes them itself.
  for (Command* command : keptBySilent) delete command;
}

TEST(ServiceNode, TicksCountTheTimeLeftDownAndExpireOnlyPastZero) {
  TestNode a("A"), sink("sink", /*raw=*/1);
  Tracking tracking;
  TrackedCommand command(1, "sink", &tracking);
  command.SetTimeout(100);
  ASSERT_EQ(a.Post(&command, 0, 0), 1);
  // Ticks driven by hand; nothing is dispatched meanwhile, so no real tick interferes.
  a.Receive(nullptr, 60);
  EXPECT_EQ(command.Timeout(), 40u);
  a.Receive(nullptr, 40);
  EXPECT_EQ(command.Timeout(), 0u);
  EXPECT_EQ(tracking.completed, 0);
  // At exactly zero, even a 0-ms tick does not expire the command; only the next tick past zero
  // does.
  a.Receive(nullptr, 0);
  EXPECT_EQ(tracking.completed, 0);
  a.Receive(nullptr, 1);
  EXPECT_EQ(tracking.completed, 1);
  EXPECT_EQ(command.ReturnCode(), RC_TIMED_OUT);
  // Once completed, the command is no longer counted down, so later ticks do not complete it
  // again.
  a.Receive(nullptr, 1000);
  EXPECT_EQ(tracking.completed, 1) << "completed once only";
}

TEST(ServiceNode, PeriodicRunsOnceEveryPeriodAndItsZeroPostsTheQuit) {
  TestNode a("A");
  a.SetPeriod(60000);
  for (int tick = 1; tick <= 120; ++tick) {
    a.Receive(nullptr, 1000);
    // With a 60000-ms period and 1000-ms ticks, Periodic runs at tick 60 and again at tick 120.
    const int expected = tick < 60 ? 0 : tick < 120 ? 1 : 2;
    ASSERT_EQ(a.periodicCalls, expected) << "after tick " << tick;
  }
  EXPECT_FALSE(DrainSeesQuit());
  // One 100-ms tick now fills the new period, so Periodic runs a third time and its 0 posts the
  // quit.
  a.SetPeriod(100);
  a.periodicResult = 0;
  a.Receive(nullptr, 100);
  EXPECT_EQ(a.periodicCalls, 3);
  EXPECT_TRUE(DrainSeesQuit());
}

TEST(ServiceNode, InactiveNodeHoldsRequestsAnswersAuthorizationAndHandlesNewestFirst) {
  TestNode a("A"), b("B", 0, /*active=*/0);
  Tracking first, second;
  TrackedCommand r1(10, "B", &first), r2(11, "B", &second);
  a.Post(&r1, 0, 0);
  a.Post(&r2, 0, 0);
  // Messages between two nodes keep their order: when the authorization answer is back,
  // both requests have reached B.
  SendAuthorizationCommand auth(0);
  auth.SetDestinationAddress("B");
  // Overwritten by B's answer, so the 0 checked below comes from B.
  auth.SetReturnCode(77);
  ASSERT_EQ(a.Send(&auth), 1);
  EXPECT_EQ(auth.ReturnCode(), 0u);
  EXPECT_STREQ(auth.DestinationAddress(), "B");
  // B answered the authorization request while inactive, without passing it to CommandReceived and
  // without handling the held requests.
  EXPECT_TRUE(b.handled.empty());
  EXPECT_EQ(first.completed + second.completed, 0);

  b.SetActive(1);
  // SetActive(1) handles the held requests within this call, newest first: 11, then 10.
  EXPECT_EQ(b.handled, (std::vector<uint32_t>{11, 10}));
  EXPECT_TRUE(PumpUntil([&] { return first.completed && second.completed; }));
  EXPECT_EQ(first.returnCode, 11u);
  // r1 (10) gets 11 and r2 (11) gets 12, from B's default answer.
  EXPECT_EQ(second.returnCode, 12u);
}

TEST(ServiceNode, DeferredReplyGoesOutLaterAndAZeroFromTheHandlerPostsTheQuit) {
  TestNode a("A"), b("B");
  Command* kept = nullptr;
  b.handler = [&](Command* command) {
    command->SetReplyDeferred();
    command->SetReturnCode(42);
    kept = command;
    return 0;
  };
  Tracking tracking;
  TrackedCommand command(3, "B", &tracking);
  a.Post(&command, 0, 0);
  bool quit = false;
  // Waits up to 200 times 100 ms for both the handler and the quit. quit is kept across rounds
  // because each drain sees only what has arrived so far.
  for (int waited = 0; !(kept && quit) && waited < 200; ++waited) {
    plat::WaitMessage(100);
    quit = DrainSeesQuit() || quit;
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(quit);
  EXPECT_EQ(tracking.completed, 0) << "no reply before SendDeferredReply";

  Command notDeferred(1);
  // Refused, because this command was never marked deferred.
  EXPECT_FALSE(b.SendDeferredReply(&notDeferred));
  EXPECT_TRUE(b.SendDeferredReply(kept));
  EXPECT_TRUE(PumpUntil([&] { return tracking.completed == 1; }));
  // The 42 the handler set before deferring is what A receives.
  EXPECT_EQ(command.ReturnCode(), 42u);
}

TEST(ServiceNode, RawNodeGetsMessagesUntouchedAnswersNothingAndRefusesToSend) {
  TestNode a("A"), raw("R", /*raw=*/1);
  Command refused(1);
  refused.SetDestinationAddress("A");
  refused.SetReturnCode(9);
  // A raw node refuses both Send and Post: the return code stays 9 and no return address is filled
  // in.
  EXPECT_EQ(raw.Send(&refused), 0);
  EXPECT_EQ(raw.Post(&refused, 0, 0), 0);
  EXPECT_EQ(refused.ReturnCode(), 9u);
  EXPECT_EQ(refused.ReturnAddress(), nullptr);

  Tracking tracking;
  TrackedCommand command(123, "R", &tracking);
  // With no reply coming from a raw node, the timeout is the only way this command completes.
  command.SetTimeout(300);
  a.Post(&command, 0, 0);
  SendAuthorizationCommand auth(0);
  auth.SetDestinationAddress("R");
  a.Post(&auth, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return raw.rawMessages.size() == 2 && tracking.completed; }));
  msgfmt::ParsedMessage parsed;
  ASSERT_TRUE(parsed.Parse(raw.rawMessages[0].data(), raw.rawMessages[0].size()));
  EXPECT_EQ(parsed.code, 123u);
  // The authorization request, too, reaches the raw node as bytes instead of being answered.
  EXPECT_EQ(raw.rawMessages[1][msgfmt::kOffKind], msgfmt::kKindAuthRequest);
  EXPECT_EQ(command.ReturnCode(), RC_TIMED_OUT) << "a raw node sends no reply";
  EXPECT_TRUE(raw.handled.empty());
}

// A copy in a message buffer, as the bus delivers it.
void* Delivered(const std::vector<uint8_t>& bytes) {
  // Allocated with AllocMessageBuffer so that the node's release of it matches the allocation.
  void* message = AllocMessageBuffer(static_cast<uint32_t>(bytes.size()));
  std::memcpy(message, bytes.data(), bytes.size());
  return message;
}

TEST(ServiceNode, MessagesThatDoNotFitTheirLengthAreDroppedUnread) {
  TestNode b("B");
  Command good(5);
  good.SetReturnAddress("A");
  good.SetDestinationAddress("B");
  good.AddInputParm("12345678", 8);
  uint8_t* built = good.BuildRequest();
  // The first four bytes, little-endian, hold the total length of the message, which bounds the
  // copy.
  const std::vector<uint8_t> valid(built, built + plat::LoadLe32(built));
  FreeMessageBuffer(built);
  // The header gives the offset of the parameter-length table, which the cases below spoil.
  const uint16_t lengths = plat::LoadLe16(valid.data() + msgfmt::kOffParmLengthsOffset);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    uint32_t delivered;  // the length the bus reports
  } cases[] = {
      {"parameter longer than the message",
       [&](std::vector<uint8_t>& m) { plat::StoreLe32(m.data() + lengths, 0x7FFFFFFF); },
       static_cast<uint32_t>(valid.size())},
      {"total longer than delivered", [](std::vector<uint8_t>&) {},
       static_cast<uint32_t>(valid.size() - 3)},
      {"address without its zero",
       [](std::vector<uint8_t>& m) { m[msgfmt::kHeaderLength + 1] = 'x'; },
       static_cast<uint32_t>(valid.size())},
      {"header length 0",
       [](std::vector<uint8_t>& m) { plat::StoreLe16(m.data() + msgfmt::kOffHeaderLength, 0); },
       static_cast<uint32_t>(valid.size())},
      {"unknown kind", [](std::vector<uint8_t>& m) { m[msgfmt::kOffKind] = 7; },
       static_cast<uint32_t>(valid.size())},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = valid;
    c.spoil(bytes);
    // Cutting to the delivered length makes the second case arrive 3 bytes short of its stated
    // total.
    bytes.resize(c.delivered);
    b.Receive(Delivered(bytes), c.delivered);  // released by the node; leaks show in asan
    EXPECT_TRUE(b.handled.empty()) << c.what;
  }
  // A reply that nobody waits for is dropped too.
  Command orphan(0);
  // A reply built from a request B never sent: B has no pending entry for it, so it is dropped
  // without a handler call.
  ASSERT_TRUE(orphan.ParseRequest(valid.data(), valid.size()));
  uint8_t* reply = orphan.BuildReply();
  b.Receive(reply, plat::LoadLe32(reply));

  // And a spoiled message over the bus does not disturb the next good one.
  TestNode a("A");
  std::vector<uint8_t> spoiled = valid;
  // The 8-byte parameter now claims 9 bytes, one more than the message carries.
  plat::StoreLe32(spoiled.data() + lengths, 9);
  // Queued to B ahead of next; messages between two nodes keep their order, so B meets the spoiled
  // one first.
  EXPECT_TRUE(EnqueueMessage(Delivered(spoiled)));
  Command next(8);
  next.SetDestinationAddress("B");
  a.Send(&next);
  // 9 is B's default answer to command 8, so B went on after dropping the spoiled message.
  EXPECT_EQ(next.ReturnCode(), 9u);
  EXPECT_EQ(b.handled, std::vector<uint32_t>{8});
}

TEST(ServiceNode, DestroyingANodeWakesASenderThatStillWaitsThroughIt) {
  auto a = std::make_unique<TestNode>("A");
  TestNode silent("silent");
  std::vector<Command*> kept;
  silent.handler = [&](Command* command) {
    command->SetReplyDeferred();
    kept.push_back(command);
    return 1;
  };
  std::atomic<uint32_t> result{0};
  std::thread worker([&] {
    EventSemaphore event;
    Command command(1);
    command.SetDestinationAddress("silent");
    a->SendWithEvent(&command, &event);
    result = command.ReturnCode();
  });
  // Once the request is in the silent node's hands, the sender's entry is pending.
  ASSERT_TRUE(PumpUntil([&] { return !kept.empty(); }));
  // Destroying A completes its pending entry with RC_NO_NODE and wakes the worker; the join below
  // returns only because of that.
  a.reset();
  worker.join();
  EXPECT_EQ(result.load(), RC_NO_NODE);
  for (Command* command : kept) delete command;
}

TEST(ServiceNodeDeathTest, QuitWhileSendWaitsOnTheNodesThreadEndsTheProcessWithStatusOne) {
  // The threadsafe style runs the child by re-executing the test binary, which gtest advises when
  // other threads exist; earlier tests in this file start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The quit is posted before Send, so Send's wait meets it at once. The expected exit status is
  // 1, not the 7 after the call.
  EXPECT_EXIT(
      {
        TestNode a("quitter");
        TestNode sink("quit-sink", /*raw=*/1);
        Command command(1);
        command.SetDestinationAddress("quit-sink");
        plat::PostQuitMessage(0);
        a.Send(&command);
        std::exit(7);  // not reached: the quit ends the waiting Send
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
