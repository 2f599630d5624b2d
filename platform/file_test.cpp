// The file service: share modes between opens (also of another process), creation that
// never destroys a held file, positioned I/O, resizing, renames that keep an existing target,
// and the flush counts of files and directories.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"

namespace {

using plat::File;
using plat::FileAccess;
using plat::FileCreate;
using plat::FileShare;

// Each test gets its own new directory from mkdtemp, removed with its contents in TearDown; Path
// joins a file name to it.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plat_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// writer holds "f" for writing with reading shared only, so it locks both share bytes. Each case
// then opens "f" in this process and in a forked child, and both must agree.
TEST_F(FileTest, ShareModesDecideWhoMayOpen) {
  File writer;
  ASSERT_TRUE(writer.Open(Path("f").c_str(), FileAccess::kReadWrite, FileShare::kRead,
                          FileCreate::kCreateAlways));
  // Four bytes, so that a refused create-always that truncated anyway would show in the final
  // Size.
  ASSERT_EQ(writer.WriteAt("held", 4, 0), 4);
  const struct {
    FileAccess access;
    FileShare share;
    FileCreate create;
    bool opens;
  } cases[] = {
      {FileAccess::kRead, FileShare::kReadWrite, FileCreate::kOpenExisting, true},
      {FileAccess::kRead, FileShare::kRead, FileCreate::kOpenExisting, false},
      {FileAccess::kReadWrite, FileShare::kReadWrite, FileCreate::kOpenExisting, false},
      {FileAccess::kReadWrite, FileShare::kRead, FileCreate::kCreateAlways, false},
      {FileAccess::kReadWrite, FileShare::kRead, FileCreate::kCreateNew, false},
  };
  for (const auto& c : cases) {
    File other;
    // Traced through the share bytes: a plain reader with full sharing takes no lock and opens. A
    // read-only-sharing reader meets writer's writes byte, and a writer meets its denies-writes
    // byte, both failing with EBUSY. Create-always is refused before truncating, and create-new
    // fails on the existing file.
    EXPECT_EQ(other.Open(Path("f").c_str(), c.access, c.share, c.create), c.opens);
    // Another process is held to the same rules.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      File inChild;
      // The exit status carries the result, 1 for opened; _exit ends the child without running
      // exit handlers.
      _exit(inChild.Open(Path("f").c_str(), c.access, c.share, c.create) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), c.opens ? 1 : 0);
  }
  EXPECT_EQ(writer.Size(), 4) << "a refused create-always must not truncate";
  writer.Close();
  // Closing writer released its locks, so an open with the same exclusive share mode now succeeds.
  File next;
  EXPECT_TRUE(next.Open(Path("f").c_str(), FileAccess::kReadWrite, FileShare::kRead,
                        FileCreate::kOpenExisting));
}

TEST_F(FileTest, PositionedIoResizeAndRename) {
  File f;
  ASSERT_FALSE(
      f.Open(Path("f").c_str(), FileAccess::kRead, FileShare::kRead, FileCreate::kOpenExisting));
  ASSERT_TRUE(
      f.Open(Path("f").c_str(), FileAccess::kReadWrite, FileShare::kRead, FileCreate::kCreateNew));
  // Writing at offset 10 into an empty file leaves ten zero bytes before "abc", so the size is 13.
  EXPECT_EQ(f.WriteAt("abc", 3, 10), 3);
  EXPECT_EQ(f.Size(), 13);
  char buf[8] = {};
  EXPECT_EQ(f.ReadAt(buf, 8, 9), 4);  // short at the end of the file
  EXPECT_EQ(std::string(buf, 4), std::string("\0abc", 4));
  EXPECT_TRUE(f.Resize(100));
  EXPECT_EQ(f.Size(), 100);
  // Shrinking to 11 keeps bytes 0 to 10, so a read at 9 gets the zero at 9 and the 'a' at 10.
  EXPECT_TRUE(f.Resize(11));
  EXPECT_EQ(f.ReadAt(buf, 8, 9), 2);
  EXPECT_TRUE(f.Flush());
  f.Close();
  EXPECT_EQ(f.ReadAt(buf, 1, 0), -1);

  // f is closed by now, and the copy takes all 11 bytes.
  ASSERT_TRUE(plat::CopyFile(Path("f").c_str(), Path("g").c_str()));
  EXPECT_EQ(std::filesystem::file_size(Path("g")), 11u);
  EXPECT_FALSE(plat::RenameFile(Path("f").c_str(), Path("g").c_str()));
  EXPECT_TRUE(plat::FileExists(Path("f").c_str()));
  EXPECT_TRUE(plat::RenameFile(Path("f").c_str(), Path("g").c_str(), /*replace=*/true));
  EXPECT_FALSE(plat::FileExists(Path("f").c_str()));
  EXPECT_TRUE(plat::RemoveFile(Path("g").c_str()));
  // The second removal fails because g is already gone.
  EXPECT_FALSE(plat::RemoveFile(Path("g").c_str()));
}

// Every failure leaves its cause in errno, also when the operation cleaned up after it; a file
// held by another open reads as EBUSY, so that callers can tell being shut out from damage.
TEST_F(FileTest, FailuresLeaveTheirCauseInErrno) {
  // held writes and shares reading only, so any later writer, or any reader that shares reading
  // only, is refused with EBUSY.
  File held;
  ASSERT_TRUE(held.Open(Path("held").c_str(), FileAccess::kReadWrite, FileShare::kRead,
                        FileCreate::kCreateAlways));
  ASSERT_TRUE(held.Flush());
  // closed was never opened, so every member call on it fails with EBADF before any system call.
  File closed;
  char byte = 0;
  const struct {
    const char* name;
    std::function<bool()> fails;  // true when the operation reported failure
    int cause;
  } cases[] = {
      {"OpenMissing",
       [&] {
         File f;
         return !f.Open(Path("missing").c_str(), FileAccess::kRead, FileShare::kReadWrite,
                        FileCreate::kOpenExisting);
       },
       ENOENT},
      {"CreateNewOverExisting",
       [&] {
         File f;
         return !f.Open(Path("held").c_str(), FileAccess::kRead, FileShare::kReadWrite,
                        FileCreate::kCreateNew);
       },
       EEXIST},
      {"WriterShutOutByReadShare",
       [&] {
         File f;
         return !f.Open(Path("held").c_str(), FileAccess::kReadWrite, FileShare::kReadWrite,
                        FileCreate::kOpenExisting);
       },
       EBUSY},
      {"ReadShareRefusedBesideWriter",
       [&] {
         File f;
         return !f.Open(Path("held").c_str(), FileAccess::kRead, FileShare::kRead,
                        FileCreate::kOpenExisting);
       },
       EBUSY},
      {"ReadOfClosedFile", [&] { return closed.ReadAt(&byte, 1, 0) == -1; }, EBADF},
      {"WriteOfClosedFile", [&] { return closed.WriteAt(&byte, 1, 0) == -1; }, EBADF},
      {"SizeOfClosedFile", [&] { return closed.Size() == -1; }, EBADF},
      {"ResizeOfClosedFile", [&] { return !closed.Resize(1); }, EBADF},
      {"FlushOfClosedFile", [&] { return !closed.Flush(); }, EBADF},
      {"RenameOntoExisting",
       [&] {
         // std::filesystem::copy_file throws if "copy" already exists, so this case runs once. The
         // "copy" it leaves is the source of CopyOntoHeldFile further down, so the order of cases
         // matters.
         return std::filesystem::copy_file(Path("held"), Path("copy")) &&
                !plat::RenameFile(Path("copy").c_str(), Path("held").c_str());
       },
       EEXIST},
      {"RemoveMissing", [&] { return !plat::RemoveFile(Path("missing").c_str()); }, ENOENT},
      {"CopyFromMissing",
       [&] { return !plat::CopyFile(Path("missing").c_str(), Path("to").c_str()); }, ENOENT},
      {"CopyOntoHeldFile",
       [&] { return !plat::CopyFile(Path("copy").c_str(), Path("held").c_str()); }, EBUSY},
      {"FlushOfMissingDirectory",
       [&] { return !plat::FlushParentDirectory(Path("missing/f").c_str()); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // errno is cleared first, so a case that fails without setting errno shows 0 rather than the
    // previous case's cause.
    errno = 0;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, c.cause) << plat::ErrorText(errno);
  }
}

TEST(ErrorText, NamesTheCauseAndItsNumber) {
  // ErrorText appends the number in parentheses after the system's text; an unknown number still
  // ends with it.
  EXPECT_EQ(plat::ErrorText(ENOENT), "No such file or directory (errno 2)");
  EXPECT_NE(plat::ErrorText(123456).find("(errno 123456)"), std::string::npos);
  errno = EBUSY;
  {
    // The keeper saves EBUSY and writes it back when it leaves the block, undoing the errno = 0
    // inside.
    plat::ErrnoKeeper cause;
    errno = 0;
  }
  EXPECT_EQ(errno, EBUSY);
}

TEST_F(FileTest, FlushesOfFilesAndDirectoriesAreCounted) {
  File f;
  ASSERT_TRUE(
      f.Open(Path("f").c_str(), FileAccess::kReadWrite, FileShare::kRead, FileCreate::kCreateNew));
  // The counts are process-wide, so the test compares them before and after each step rather than
  // with fixed values.
  plat::FlushCounts before = plat::GetFlushCounts();
  EXPECT_TRUE(f.Flush());
  f.Close();
  // Flush on a closed file fails with EBADF before reaching fsync, so the file count rises by one
  // only.
  EXPECT_FALSE(f.Flush());  // a closed file flushes nothing
  plat::FlushCounts after = plat::GetFlushCounts();
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.directories, before.directories);

  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {Path("f"), true},              // the directory holding a file
      {Path("not-yet-there"), true},  // the entry itself need not exist, its directory must
      {"relative-name", true},        // no separator: the current directory
      {"/", true},                    // the root holds itself
      {Path("missing/f"), false},     // a directory that does not exist
      {Path("f") + "/below", false},  // a file is no directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    before = plat::GetFlushCounts();
    // The parent is what precedes the last '/'. It is "." when the path has no '/', and "/" when
    // that '/' is the first character. Opening it needs O_DIRECTORY, so a file as parent fails.
    EXPECT_EQ(plat::FlushParentDirectory(c.path.c_str()), c.ok);
    after = plat::GetFlushCounts();
    // The directory count rises only when the fsync succeeded, never for a failed open.
    EXPECT_EQ(after.directories, before.directories + (c.ok ? 1 : 0));
    EXPECT_EQ(after.files, before.files);
  }
}

}  // namespace
