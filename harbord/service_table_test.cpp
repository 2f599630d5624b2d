// The service table's ring (walk order, lookups, the head after a removal), the bounded
// reading of command parameters, the manager's limits, the command table and the start time
// that tells a process from a later user of its pid.
#include "harbord/service_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harbord/command_parms.h"
#include "harbord/manager_clock.h"
#include "harbord/manager_node.h"
#include "harbord/process_identity.h"

namespace {

// Owned by nobody until it is inserted; after that the table deletes it. The name is set on the
// record and copied from it, so a name the record refuses fails the calling test.
Service* MakeService(const std::string& name) {
  auto* service = new Service(0);
  ServiceRecord record;
  EXPECT_TRUE(record.setName(name));
  service->record = record;
  service->name = record.name();
  return service;
}

std::vector<std::string> Names(const ServiceTable& table) {
  std::vector<std::string> names;
  for (Service* service : table.Walk()) names.push_back(service->name);
  return names;
}

// Each insert goes directly after the head A. B gives A,B; C gives A,C,B; D gives A,D,C,B.
TEST(ServiceTable, WalkMeetsTheFirstThenTheOthersNewestFirst) {
  ServiceTable table(nullptr);
  EXPECT_TRUE(table.Walk().empty());
  for (const char* name : {"A", "B", "C", "D"}) table.Insert(MakeService(name));
  EXPECT_EQ(Names(table), (std::vector<std::string>{"A", "D", "C", "B"}));
  EXPECT_EQ(table.Count(), 4u);
  // The links agree both ways round.
  for (Service* service : table.Walk()) EXPECT_EQ(service->next->prev, service);
}

// The walk order is Echo, ECHO, Lazy, so both spellings of echo find the first-inserted service
// and Walk()[2] is Lazy. Whole names are compared, so a prefix, a trailing space and the empty
// text match nothing.
TEST(ServiceTable, FindServiceIgnoresLetterCaseAndTakesTheFirstInWalkOrder) {
  ServiceTable table(nullptr);
  Service* first = MakeService("Echo");
  table.Insert(first);
  table.Insert(MakeService("Lazy"));
  Service* twin = MakeService("ECHO");
  table.Insert(twin);
  struct Case {
    const char* name;
    Service* expected;
  };
  for (Case c : {Case{"echo", first}, Case{"EcHo", first}, Case{"lazy", table.Walk()[2]},
                 Case{"Ech", nullptr}, Case{"Echo ", nullptr}, Case{"", nullptr}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.FindService(c.name), c.expected);
  }
  EXPECT_EQ(table.FindService(nullptr), nullptr);
}

// Every service has process id 0, so FirstRunning finds none on the first poll. No stopPollMs wait
// is made, and every service is deleted.
TEST(ServiceTable, CleanUpWithNothingRunningEmptiesTheTableAtOnce) {
  ServiceTable table(nullptr);
  for (const char* name : {"A", "B", "C"}) table.Insert(MakeService(name));
  table.CleanUpServices();
  EXPECT_TRUE(table.Empty());
  EXPECT_TRUE(table.Walk().empty());
}

TEST(ServiceTable, AServiceWithoutANameIsNeitherCreatedNorInserted) {
  ServiceTable table(nullptr);
  Service service(0);
  EXPECT_FALSE(service.pinit(table, ServiceRecord()));
  EXPECT_TRUE(table.Empty());
}

// InputText stops at a zero or at the parameter's end, whichever comes first. It gives empty text
// for an empty or absent parameter.
TEST(CommandParms, TextsAndIntegersNeverReadPastTheirParameter) {
  Command command(257);
  command.AddInputParm("Echo\0junk", 9);  // 0: a zero inside
  command.AddInputParm("Lazy", 4);        // 1: no zero at all
  command.AddInputParm("", 0);            // 2: empty
  const uint8_t number[6] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF};
  command.AddInputParm(number, sizeof number);  // 3
  struct TextCase {
    uint32_t index;
    const char* expected;
  };
  for (TextCase c : {TextCase{0, "Echo"}, TextCase{1, "Lazy"}, TextCase{2, ""}, TextCase{9, ""}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(InputText(command, c.index), c.expected);
  }
  struct IntCase {
    uint32_t index;
    uint32_t offset;
    bool ok;
    int32_t value;
  };
  // InputInt32 reads four little-endian bytes at the offset: 78 56 34 12 give 0x12345678, and
  // offset 2 reads 34 12 FF FF. Offset 3 would need a seventh byte of six, so it fails, as does an
  // offset at the top of the range. The text Lazy reads as 0x797A614C.
  for (IntCase c :
       {IntCase{3, 0, true, 0x12345678}, IntCase{3, 2, true, static_cast<int32_t>(0xFFFF1234)},
        IntCase{3, 3, false, 0}, IntCase{3, 0xFFFFFFFF, false, 0}, IntCase{1, 0, true, 0x797A614C},
        IntCase{2, 0, false, 0}, IntCase{7, 0, false, 0}}) {
    SCOPED_TRACE(c.index * 100 + c.offset);
    int32_t value = 0;
    EXPECT_EQ(InputInt32(command, c.index, c.offset, &value), c.ok);
    if (c.ok) EXPECT_EQ(value, c.value);
  }
}

// The defaults are 30000 and 30. Any error leaves every field as it was, even stopPolls=3, which
// is read before the trailing comma. The errors are a trailing comma, zero, a negative value, an
// unknown key, a missing or malformed value, and empty text.
TEST(ManagerLimits, ParsedFromTextOrLeftAsTheyWere) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t startWaitMs;
    uint32_t stopPolls;
  };
  for (Case c :
       {Case{"startWaitMs=2000", true, 2000, 30}, Case{"stopPolls=3,startWaitMs=50", true, 50, 3},
        Case{"stopPolls=3,", false, 30000, 30}, Case{"stopPolls=0", false, 30000, 30},
        Case{"stopPolls=-1", false, 30000, 30}, Case{"bogus=1", false, 30000, 30},
        Case{"stopPolls", false, 30000, 30}, Case{"stopPolls=1x", false, 30000, 30},
        Case{"", false, 30000, 30}}) {
    SCOPED_TRACE(c.text);
    ManagerLimits limits;
    EXPECT_EQ(ParseLimits(c.text, &limits), c.ok);
    EXPECT_EQ(limits.startWaitMs, c.startWaitMs);
    EXPECT_EQ(limits.stopPolls, c.stopPolls);
  }
}

// The two handlers differ only in return code, so the test can tell which one a code kept.
void Answer(ServiceManagerNode&, Command& command) {
  command.SetReturnCode(0);
}
void AnswerOther(ServiceManagerNode&, Command& command) {
  command.SetReturnCode(5);
}

// A second registration of a code and a null handler are both refused. The kept entry keeps its
// options.
TEST(CommandTable, TheFirstHandlerOfACodeStays) {
  CommandTable table;
  EXPECT_TRUE(table.Register(300, Answer, kCommandWaitsForPrestart));
  EXPECT_FALSE(table.Register(300, AnswerOther));
  EXPECT_FALSE(table.Register(301, nullptr));
  ASSERT_NE(table.Find(300), nullptr);
  EXPECT_EQ(table.Find(300)->handler, &Answer);
  EXPECT_EQ(table.Find(300)->options, kCommandWaitsForPrestart);
  EXPECT_EQ(table.Find(301), nullptr);
}

TEST(ProcessIdentity, ALaterProcessHasAnotherStartTimeAndAGoneOneNone) {
  const uint64_t mine = ProcessStartTime(static_cast<uint32_t>(getpid()));
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(ProcessStartTime(static_cast<uint32_t>(getpid())), mine);
  usleep(20000);  // start times count in ticks of 10 ms
  // Sleeping two ticks makes the child's start time strictly later than ours.
  const pid_t child = fork();
  if (child == 0) {
    // The child waits in pause until it is killed; _exit skips the exit handlers it shares with
    // the test process.
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const uint64_t childs = ProcessStartTime(static_cast<uint32_t>(child));
  EXPECT_GT(childs, mine);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Once reaped, the pid has no process, so its start time is 0, as for pid 0.
  EXPECT_EQ(ProcessStartTime(static_cast<uint32_t>(child)), 0u);
  EXPECT_EQ(ProcessStartTime(0), 0u);
}

}  // namespace
