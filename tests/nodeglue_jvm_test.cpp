// The bus bridge in a real virtual machine on the real bus: Java objects as nodes that
// harborctl talks to, their lifecycle on the receive thread, the send's checks and the local
// node's properties. The checks run inside the scenario programs (tests/java/harbortest);
// here each runs in a fresh runtime directory and must end with PASS.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/jvm_runner.h"
#include "testsupport/fresh_runtime_dir.h"

namespace {

const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

struct Scenario {
  const char* name;
  std::vector<std::string> env;  // added to the test's environment
  const char* alsoPrinted;       // a text the run must print besides PASS; null for none
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

std::string FixtureLibrary(const char* name) {
  return std::string(QOR_TEST_BIN_DIR) + "/" + name;
}

void ExpectPassed(const testing_support::JvmRun& run) {
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  EXPECT_NE(run.output.find("PASS\n"), std::string::npos) << run.output;
}

class NodeGlueInJvm : public testing::TestWithParam<Scenario> {};

TEST_P(NodeGlueInJvm, ScenarioPasses) {
  ASSERT_FALSE(g_runtimeDir.empty());
  const Scenario& s = GetParam();
  const testing_support::JvmRun run =
      testing_support::RunJvm("harbortest.NodeGlueScenarios", {s.name}, s.env);
  ExpectPassed(run);
  if (s.alsoPrinted) EXPECT_NE(run.output.find(s.alsoPrinted), std::string::npos) << run.output;
}

// Its class loader collected, the library is unloaded: the receive thread ends with it, and
// the library loads again.
TEST(NodeGlueUnload, EndsTheReceiveThreadAndLoadsAgain) {
  ASSERT_FALSE(g_runtimeDir.empty());
  ExpectPassed(testing_support::RunJvm("harbortest.UnloadScenario", {}));
}

const Scenario kScenarios[] = {
    {"echo", {}, nullptr},
    {"lifecycle", {}, nullptr},
    // The exception is described on the error stream, and the thread goes on.
    {"throwing", {}, "IllegalStateException: first message refused on purpose"},
    {"closeInside", {}, nullptr},
    {"missingMethod", {}, "has no method DoEnqueueReceiveBuffer([BII)Z"},
    {"sendErrors", {}, nullptr},
    {"uniqueNames", {}, nullptr},
    {"localNode", {}, nullptr},
    {"localNodeDefaults", {"QOR_IPC_LIBRARY=" + FixtureLibrary("libipcfix_required.so")}, nullptr},
    {"unbound", {"QOR_IPC_LIBRARY=" + FixtureLibrary("libno_such_bus_library.so")}, nullptr},
    {"stress", {}, nullptr},
    {"exitWithNodeOpen", {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, NodeGlueInJvm, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
