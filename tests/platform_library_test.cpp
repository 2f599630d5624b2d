// Loading libraries by the system's names: the name mapping, the program's directory first,
// entries, errors and module file names.
#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process_info.h"

namespace {

TEST(Library, NamesMapToNativeFileNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Backslashes become slashes, and only the last path component is mapped: a final .dll in any
  // case is replaced by a lib prefix and .so suffix, a final .exe is dropped, and a bare name gets
  // both. "libz.so.1" and a name that is only ".dll" stay as given.
  const Case cases[] = {
      {"QORIPC32.DLL", "libQORIPC32.so"},
      {"wbprobe.dll", "libwbprobe.so"},
      {"harbord.exe", "harbord"},
      {"HARBORD.EXE", "HARBORD"},
      {"..\\bin\\QORIPC32.DLL", "../bin/libQORIPC32.so"},
      {"/opt/qor/bin/tool.exe", "/opt/qor/bin/tool"},
      {"libz.so.1", "libz.so.1"},
      {"plain", "libplain.so"},
      {"wbprobe", "libwbprobe.so"},
      {"..\\lib\\mifprobe", "../lib/libmifprobe.so"},
      {".dll", ".dll"},
      {"dir.dll\\x", "dir.dll/libx.so"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::MapLibraryName(c.name), c.expected) << c.name;
  EXPECT_EQ(plat::MapLibraryName(nullptr), "");

  // Program names lose only a final .exe in any case and get no prefix; any other name, a .dll one
  // too, passes through unchanged.
  const Case programs[] = {
      {"harbord.exe", "harbord"}, {"Tool.EXE", "Tool"},     {"..\\bin\\x.exe", "../bin/x"},
      {"demosvc", "demosvc"},     {"a.dll", "a.dll"},       {"x.exe.bak", "x.exe.bak"},
      {".exe", ".exe"},           {"/opt/p.exe", "/opt/p"}, {"", ""},
  };
  for (const Case& c : programs) EXPECT_EQ(plat::MapProgramName(c.name), c.expected) << c.name;
  EXPECT_EQ(plat::MapProgramName(nullptr), "");
}

TEST(Library, LoadsFromTheProgramDirectoryByItsSystemName) {
  // The name maps to libPlatFixture.so, which is found in the program's own directory, as
  // ModuleFileName shows below.
  plat::ModuleHandle module = plat::LoadLibrary("PlatFixture.DLL");
  ASSERT_NE(module, nullptr) << plat::LibraryError();
  auto answer = reinterpret_cast<int (*)(int)>(plat::GetProcAddress(module, "PlatFixtureAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(4), 13);
  EXPECT_EQ(plat::ModuleFileName(module), plat::ProgramDirectory() + "libPlatFixture.so");

  EXPECT_EQ(plat::GetProcAddress(module, "NoSuchEntry"), nullptr);
  // A failed entry lookup leaves an error text behind.
  EXPECT_NE(plat::LibraryError(), "");
  EXPECT_TRUE(plat::FreeLibrary(module));
}

TEST(Library, TheNormalSearchStillWorksAndFailuresAreReported) {
  plat::ModuleHandle zlib = plat::LoadLibrary("libz.so.1");
  ASSERT_NE(zlib, nullptr) << plat::LibraryError();
  EXPECT_NE(plat::GetProcAddress(zlib, "crc32"), nullptr);
  // After a successful lookup the error is empty, so LibraryError reports only the last call.
  EXPECT_EQ(plat::LibraryError(), "");
  plat::FreeLibrary(zlib);

  EXPECT_EQ(plat::LoadLibrary("NoSuchLibrary.DLL"), nullptr);
  // The error names the mapped file, not the name given.
  EXPECT_NE(plat::LibraryError().find("libNoSuchLibrary.so"), std::string::npos)
      << plat::LibraryError();
  EXPECT_EQ(plat::LoadLibrary(nullptr), nullptr);
  EXPECT_FALSE(plat::FreeLibrary(nullptr));
}

TEST(Library, ErrorModeIsAStoredValueAndProgramFileIsOurs) {
  uint32_t before = plat::GetErrorMode();
  // SetErrorMode returns the previous mode; the second call restores it, so other tests see the
  // original value.
  EXPECT_EQ(plat::SetErrorMode(0x8001), before);
  EXPECT_EQ(plat::SetErrorMode(before), 0x8001u);
  // A null module stands for the program itself, here the system_test binary.
  EXPECT_EQ(plat::ModuleFileName(nullptr), plat::ProgramPath());
  EXPECT_EQ(plat::ProgramPath(), plat::ProgramDirectory() + "system_test");
}

}  // namespace
