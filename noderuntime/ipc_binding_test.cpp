// The run-time binding of the bus library and the library loader, against fixture libraries
// that log the calls they get.
#include "noderuntime/ipc_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "noderuntime/dynamic_link_library.h"

namespace {

// Fixture libraries are built next to the test binary, one per variant of exported entries.
std::string Fixture(const char* variant) {
  return std::string(QOR_TEST_BIN_DIR) + "/libipcfix_" + variant + ".so";
}

bool IsLoaded(const std::string& path) {
  // With RTLD_NOLOAD, dlopen only returns a handle if the library is already loaded. The dlclose
  // gives back the reference that dlopen just took, so the check itself keeps nothing loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// The fixtures append the names of the calls they get to IPCFIX_LOG, so the log shows both which
// calls were made and their order.
std::string CallLog() {
  const char* log = getenv("IPCFIX_LOG");
  return log ? log : "";
}

class IpcBindingTest : public ::testing::Test {
 protected:
  // Each test starts unbound and with an empty log, whatever the test before it left.
  void SetUp() override {
    UnbindIpcLibrary();
    unsetenv("IPCFIX_LOG");
  }
  void TearDown() override {
    UnbindIpcLibrary();
    SetUseInputDesktop(0);  // nothing bound under this name: only resets the flag
    SetIpcLibraryName(nullptr);
  }
  void Use(const char* variant) { SetIpcLibraryName(Fixture(variant).c_str()); }
  // This needs a bound library. The fixture entry chooses whether the fixture's EnqueueMessage
  // accepts or refuses.
  void SetAccept(int accept) {
    auto set = reinterpret_cast<void (*)(int)>(Ipc().library->Symbol("FixtureSetAccept"));
    ASSERT_NE(set, nullptr);
    set(accept);
  }
};

TEST_F(IpcBindingTest, EightRequiredEntriesAreEnoughAndTheWrappersFallBack) {
  Use("required");
  ASSERT_TRUE(BindIpcLibrary());
  // A second bind finds the library already loaded; the log below proves InitApplication ran only
  // once.
  EXPECT_TRUE(BindIpcLibrary());
  EXPECT_EQ(CallLog(), "Init") << "initialised once only";

  EXPECT_EQ(NodeExists("present"), 1);
  EXPECT_EQ(NodeExists("absent"), 0);
  const uint8_t* mac = IpcLocalMACAddr();
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac), 6), std::string(6, '\0'));
  EXPECT_EQ(IpcLocalUniqueID(), nullptr);
  EXPECT_EQ(IpcLocalSysName(), nullptr);
  EXPECT_EQ(IpcGetFeatureFlags(), 0u);
  EXPECT_EQ(IpcSetGlobalTimeout(5), 0);

  // Without EnqueueMessage4, EnqueueMessage decides; the caller keeps its buffer either way
  // (the fixture frees what it accepts, so handing it the caller's own buffer would free it
  // twice under the sanitizers).
  auto* message = static_cast<uint8_t*>(Ipc().AllocateMessage(40));
  std::memset(message, 0, 40);
  // Byte 0 with the rest zero makes the little-endian total 40, which the fallback reads to size
  // its copy.
  message[0] = 40;
  SetAccept(1);
  EXPECT_EQ(IpcEnqueueMessage4(message), 0);
  SetAccept(0);
  // When the copy is refused, the wrapper frees it itself and returns 255.
  EXPECT_EQ(IpcEnqueueMessage4(message), 255);
  // The buffer is still the caller's after both calls, so it is freed exactly once here.
  Ipc().FreeMessage(message);
  EXPECT_EQ(CallLog(), "Init Enqueue EnqueueRefused");

  TerminateIpcLibrary();
  EXPECT_EQ(CallLog(), "Init Enqueue EnqueueRefused Term");
  EXPECT_EQ(Ipc().library, nullptr);
  EXPECT_EQ(Ipc().CreateSvcNode, nullptr);
  // TerminateIpcLibrary calls TermApplication, then unbinds, which unloads the fixture.
  EXPECT_FALSE(IsLoaded(Fixture("required")));
}

TEST_F(IpcBindingTest, MissingRequiredEntryFailsAndFreesTheLibraryAgain) {
  Use("missing");
  EXPECT_FALSE(BindIpcLibrary());
  EXPECT_EQ(Ipc().library, nullptr);
  EXPECT_EQ(Ipc().InitApplication, nullptr);
  EXPECT_EQ(Ipc().receive, nullptr);
  EXPECT_FALSE(IsLoaded(Fixture("missing")));
  // Every wrapper call tries the binding again, so a failed bind is not remembered.
  EXPECT_EQ(NodeExists("present"), 0);  // tries again, fails again
  // The log stays empty because InitApplication is never reached without every required entry.
  EXPECT_EQ(CallLog(), "");

  SetIpcLibraryName("/nonexistent/libQORIPC32.so");
  EXPECT_FALSE(BindIpcLibrary());
  EXPECT_EQ(Ipc().library, nullptr);
}

TEST_F(IpcBindingTest, InputDesktopFlagIsPassedBeforeInitAndOnlyAtTheFirstBinding) {
  Use("full");
  ASSERT_TRUE(SetUseInputDesktop(1));
  EXPECT_EQ(CallLog(), "Desktop(1) Init");
  // While the library is bound, this only stores 0 and returns true; the log shows no new Desktop
  // call.
  EXPECT_TRUE(SetUseInputDesktop(0));
  EXPECT_TRUE(BindIpcLibrary());
  EXPECT_EQ(CallLog(), "Desktop(1) Init");
  EXPECT_NE(Ipc().receive, nullptr);

  // The optional entries are used where present.
  EXPECT_STREQ(IpcLocalSysName(), "fixture-host");
  EXPECT_EQ(IpcLocalMACAddr()[5], 6);
  EXPECT_EQ(IpcLocalUniqueID()[0], 8);
  EXPECT_EQ(IpcGetFeatureFlags(), 0x55u);
  uint8_t message[40] = {40};
  EXPECT_EQ(IpcEnqueueMessage4(message), 0);
  EXPECT_EQ(CallLog(), "Desktop(1) Init Enqueue4(0)");

  // The flag survives unbinding and reaches the next binding.
  UnbindIpcLibrary();
  unsetenv("IPCFIX_LOG");
  ASSERT_TRUE(BindIpcLibrary());
  EXPECT_EQ(CallLog(), "Desktop(0) Init");
}

TEST(DynamicLinkLibrary, LoadedTwiceAndDestroyedFreesTheLibraryOnce) {
  const std::string path = Fixture("required");
  {
    DynamicLinkLibrary library(path.c_str());
    ASSERT_NE(library.Module(), nullptr);
    // Loading an already loaded library only counts up, giving 2.
    EXPECT_TRUE(library.Load());
    EXPECT_EQ(library.LoadCount(), 2u);
    EXPECT_NE(library.Symbol("InitApplication"), nullptr);
    EXPECT_EQ(library.Symbol("NoSuchEntry"), nullptr);
    EXPECT_STREQ(library.BaseName(), "LIBIPCFIX_REQUIRED");
  }
  // The destructor frees the library once, although the count was 2.
  EXPECT_FALSE(IsLoaded(path));
}

TEST(DynamicLinkLibrary, UnloadCountsDownAndFreesAtZero) {
  const std::string path = Fixture("required");
  DynamicLinkLibrary library(path.c_str());
  library.Load();
  EXPECT_TRUE(library.Unload());
  EXPECT_TRUE(IsLoaded(path));
  // The second Unload takes the count to 0, which frees the library and clears the module.
  EXPECT_TRUE(library.Unload());
  EXPECT_EQ(library.Module(), nullptr);
  EXPECT_FALSE(IsLoaded(path));
  // With nothing loaded, Unload still returns true and does nothing.
  EXPECT_TRUE(library.Unload());  // nothing left to free
  // The stored path lets the library load again, with a fresh count of 1.
  EXPECT_TRUE(library.Load());    // and it loads again
  EXPECT_EQ(library.LoadCount(), 1u);
}

TEST(DynamicLinkLibrary, WrappedModuleIsNeverFreed) {
  const std::string path = Fixture("required");
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  {
    DynamicLinkLibrary wrapped(handle);
    // A wrapped module starts with a count of 0 because this object did not load it.
    EXPECT_EQ(wrapped.LoadCount(), 0u);
    EXPECT_STREQ(wrapped.BaseName(), "LIBIPCFIX_REQUIRED");
    EXPECT_NE(wrapped.Symbol("InitApplication"), nullptr);
    // Load counts up on the wrapped module and the Unload calls count down past 0 to stay at 0,
    // but nothing is ever freed.
    wrapped.Load();
    wrapped.Unload();
    wrapped.Unload();
  }
  EXPECT_TRUE(IsLoaded(path));
  // Only the test's own dlclose releases the module.
  dlclose(handle);
  EXPECT_FALSE(IsLoaded(path));
}

TEST(DynamicLinkLibrary, NamesThatDoNotLoadLeaveAnEmptyObject) {
  struct Case {
    const char* name;
    const char* baseName;
  } cases[] = {
      {"NOSUCH32.DLL", "NOSUCH32"},
      {"C:\\dir\\Missing.Lib.dll", "MISSING"},
      {"/no/where/libgone.so", "LIBGONE"},
  };
  for (const Case& c : cases) {
    DynamicLinkLibrary library(c.name);
    EXPECT_EQ(library.Module(), nullptr) << c.name;
    EXPECT_EQ(library.LoadCount(), 0u) << c.name;
    EXPECT_STREQ(library.BaseName(), c.baseName) << c.name;
    EXPECT_EQ(library.Symbol("InitApplication"), nullptr) << c.name;
  }
  // The cast selects the name constructor rather than the module-handle one.
  DynamicLinkLibrary empty(static_cast<const char*>(nullptr));
  EXPECT_EQ(empty.Module(), nullptr);
  // Without a path there is nothing to load, so Load returns false.
  EXPECT_FALSE(empty.Load());
}

}  // namespace
