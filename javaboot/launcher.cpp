// The launcher's two calls. The started process's ids are kept in the module between them;
// the Java side calls the two one at a time, so they take no lock.
#include "javaboot/launcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "noderuntime/ipc_binding.h"
#include "platform/library.h"
#include "platform/message_queue.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace javaboot {
namespace {

constexpr char kProgram[] = "harbord.exe";
constexpr char kBinSuffix[] = "/bin";
constexpr char kLogMarker[] = "/javaboot.dbg";
constexpr char kLogFile[] = "/javaboot.log";
constexpr char kManagerNode[] = "SvcMgr";
constexpr int kShowMinimized = 6;

uint32_t dwSvcProcessId = 0;
uint32_t dwSvcThreadId = 0;

// Standard output is a pipe under the Java agent; each line goes out at once.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// "javaboot.log", open only during a start.
class StartLog {
 public:
  StartLog() = default;
  ~StartLog() { Close(); }
  StartLog(const StartLog&) = delete;
  StartLog& operator=(const StartLog&) = delete;

  void Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  void Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!file_) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file_, format, args);
    va_end(args);
  }

 private:
  FILE* file_ = nullptr;
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// 0 when a regular file is there, else why not.
int RegularFileError(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : ENOENT;
}

// One bundle's bin directory, printed under the given labels.
std::string ShowBinDirectory(const char* pathLabel, const char* binLabel,
                             const std::string& bundlePath) {
  Say("\n %s=%s", pathLabel, bundlePath.c_str());
  std::string bin;
  if (BinDirectory(bundlePath, &bin)) {
    Say("\n%s=%s", binLabel, bin.c_str());
  } else if (!bundlePath.empty()) {
    Say("\n%s is too long and is left out of the search path", binLabel);
  }
  return bin;
}

// The manager's program: the system's executable search, else a file of that name in the
// current directory. Empty when neither finds it.
std::string FindProgram(const std::string& currentDirectory, StartLog& log) {
  std::string path;
  if (plat::SearchExecutable(kProgram, &path)) {
    log.Print("\nStart FileName=%s\n", path.c_str());
    return path;
  }
  log.Print("\n search file %s under %s.", kProgram, currentDirectory.c_str());
  const std::string candidate = currentDirectory + "/" + plat::MapProgramName(kProgram);
  const int error = currentDirectory.empty() ? ENOENT : RegularFileError(candidate);
  if (error == 0) {
    log.Print("\n find file %s under %s.", kProgram, currentDirectory.c_str());
    path = candidate;
  } else {
    log.Print("\nreturning false...%u %s\n", static_cast<unsigned>(error), kProgram);
  }
  log.Print("\nStart FileName=%s\n", path.c_str());
  return path;
}

}  // namespace

bool BinDirectory(const std::string& bundlePath, std::string* bin) {
  bin->clear();
  if (bundlePath.empty()) return false;
  if (bundlePath.size() + sizeof kBinSuffix > kBinDirectoryBuffer) return false;
  *bin = bundlePath + kBinSuffix;
  return true;
}

std::string SearchPathValue(const std::string& bin, const std::string& secondBin,
                            const std::string& oldPath) {
  std::string value;
  for (const std::string* part : {&bin, &secondBin, &oldPath}) {
    if (part->empty()) continue;
    if (!value.empty()) value += ':';
    value += *part;
  }
  return value;
}

std::string ProgramCommandLine(const std::string& path) {
  const std::string line = plat::JoinCommandLine({path});
  std::vector<std::string> words;
  if (!plat::SplitCommandLine(line.c_str(), &words) || words.size() != 1 || words[0] != path) {
    return std::string();
  }
  return line;
}

bool LoadSubagents(const std::string& secondBundlePath, const std::string& bundlePath) {
  Say("\njavaboot.KEDRAIPCTransport_loadSubagents.Entry!\n");
  const std::string bin = ShowBinDirectory("bundle path", "Bin directory", bundlePath);
  const std::string secondBin =
      ShowBinDirectory("second bundle path", "Second Bin directory", secondBundlePath);

  StartLog log;
  if (!secondBin.empty() && !bin.empty() && Exists(secondBin + kLogMarker)) {
    log.Open(bin + kLogFile);
  }

  std::string currentDirectory;
  if (plat::CurrentDirectory(&currentDirectory)) {
    log.Print("\n current working directory is %s.", currentDirectory.c_str());
  } else {
    log.Print("\nGetCurrentDirectory failed (%d)\n", errno);
    currentDirectory.clear();
  }

  std::string oldPath;
  if (!plat::GetEnv("PATH", &oldPath)) oldPath.clear();  // unset: nothing to keep
  const std::string newPath = SearchPathValue(bin, secondBin, oldPath);
  // An empty value would not be "no directories" to every program: it is left as it was.
  if (!newPath.empty() && !plat::SetEnv("PATH", newPath.c_str())) {
    log.Print("\n failed to set PATH.");
  }
  std::string pathNow;
  if (!plat::GetEnv("PATH", &pathNow)) pathNow.clear();
  log.Print("\n javaboot. path=%s\n\n", pathNow.c_str());

  const std::string program = FindProgram(currentDirectory, log);

  dwSvcProcessId = 0;
  dwSvcThreadId = 0;
  plat::StartedProcess started;
  int error = 0;
  // Without a program there is nothing to start: no command line is made up.
  const std::string commandLine = program.empty() ? std::string() : ProgramCommandLine(program);
  if (!commandLine.empty() &&
      plat::StartProcess(commandLine.c_str(), kShowMinimized, &started, &error)) {
    dwSvcProcessId = started.processId;
    dwSvcThreadId = started.threadId;
    log.Print("\nNative service is started.\n");
  } else {
    log.Print("\nFailed to start native service\n");
  }

  if (NodeExists(kManagerNode)) log.Print("\nSvcMgr is active!\n");
  return true;
}

bool CloseSvcMgr() {
  if (dwSvcThreadId != 0 && dwSvcProcessId != 0) {
    Say("Service::shutdownService Attempting to shutdown service: at PID:%d TID:%d\n",
        static_cast<int>(dwSvcProcessId), static_cast<int>(dwSvcThreadId));
    plat::PostThreadMessage(dwSvcThreadId, plat::kMsgQuit, 0, 0);
    dwSvcThreadId = 0;
    return true;
  }
  Say("Service::shutdownService.dwSvcThreadId or dwSvcProcessId are not null!\n");
  return true;
}

}  // namespace javaboot
