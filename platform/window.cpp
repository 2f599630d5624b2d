// The window table of this process, and the publication of windows with a class in
// <runtime>/windows/ so that other processes can find them. A publication file is named from
// class and title and holds "<pid> <window id> <process start time>", so a file left by an
// ended process (or one whose pid was reused) reads as absent.
#include "platform/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/object_name.h"
#include "platform/process_endpoint.h"
#include "platform/process_info.h"
#include "platform/runtime.h"
#include "platform/sync.h"
#include "platform/thread_queue.h"

namespace plat {
namespace {

using detail::ThreadQueue;

constexpr size_t kNamePartLength = 120;  // class and title together stay within NAME_MAX

struct WindowRecord {
  std::shared_ptr<ThreadQueue> queue;
  WindowProc proc;
  void* userData;
  bool published;
  std::string className;
  std::string title;
  std::string publicationPath;  // empty when not published
};

struct WindowTable {
  std::mutex lock;
  std::unordered_map<uint32_t, WindowRecord> windows;
  uint32_t nextId = 1;
};

WindowTable& Table() {
  static WindowTable* table = new WindowTable;
  return *table;
}

uint32_t Pid() {
  return CurrentProcessId();
}
uint32_t ProcessOf(WindowHandle window) {
  return static_cast<uint32_t>(window >> 32);
}
uint32_t IdOf(WindowHandle window) {
  return static_cast<uint32_t>(window);
}
WindowHandle MakeHandle(uint32_t pid, uint32_t id) {
  return (static_cast<WindowHandle>(pid) << 32) | id;
}

// Field 22 of /proc/<pid>/stat, the process start time; 0 when the process is gone.
uint64_t ProcessStartTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::string PublicationPrefix(const char* className) {
  return ObjectFileName(className, kNamePartLength) + ".";
}

std::string PublicationPath(const std::string& dir, const char* className, const char* title) {
  return dir + "/" + PublicationPrefix(className) + ObjectFileName(title, kNamePartLength);
}

std::string PublicationText(uint32_t id) {
  return std::to_string(Pid()) + " " + std::to_string(id) + " " +
         std::to_string(ProcessStartTime(Pid())) + "\n";
}

// Written beside and renamed into place, so a reader never sees half a file.
bool Publish(const std::string& path, uint32_t id) {
  // A leading '.' never starts an escaped name, so readers skip files being written.
  size_t slash = path.rfind('/');
  std::string temporary =
      path.substr(0, slash + 1) + ".new-" + std::to_string(Pid()) + "-" + std::to_string(id);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text = PublicationText(id);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text + "\n";
}

// The live window a publication file names; 0 when its process is gone.
WindowHandle ReadPublication(const std::string& path) {
  std::istringstream in(ReadSmallFile(path));
  uint64_t pid = 0, id = 0, started = 0;
  if (!(in >> pid >> id >> started) || pid == 0 || pid > UINT32_MAX || id == 0 || id > UINT32_MAX ||
      started == 0) {
    return 0;
  }
  if (ProcessStartTime(static_cast<uint32_t>(pid)) != started) return 0;
  return MakeHandle(static_cast<uint32_t>(pid), static_cast<uint32_t>(id));
}

// Removes the publication only while it still names this window: another process may have
// published the same class and title since.
void Unpublish(const std::string& path, uint32_t id) {
  if (ReadSmallFile(path) == PublicationText(id)) unlink(path.c_str());
}

bool Matches(const WindowRecord& record, const char* className, const char* title) {
  return record.published && record.className == className && (!title || record.title == title);
}

// Takes the record out of the table; the caller cleans up outside the lock.
bool TakeWindow(WindowHandle window, WindowRecord* out) {
  if (ProcessOf(window) != Pid()) return false;
  WindowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.windows.find(IdOf(window));
  if (it == table.windows.end()) return false;
  *out = std::move(it->second);
  table.windows.erase(it);
  return true;
}

// Another window of this process with the same publication, which then takes it over.
uint32_t SamePublication(const std::string& path) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& [id, record] : table.windows) {
    if (record.publicationPath == path) return id;
  }
  return 0;
}

void CleanUp(WindowHandle window, const WindowRecord& record) {
  record.queue->KillWindowTimers(window);
  if (record.publicationPath.empty()) return;
  Unpublish(record.publicationPath, IdOf(window));
  if (uint32_t heir = SamePublication(record.publicationPath)) {
    Publish(record.publicationPath, heir);
  }
}

// What a post, send or dispatch needs of a window; cheap to copy on every message.
struct WindowRef {
  std::shared_ptr<ThreadQueue> queue;
  WindowProc proc = nullptr;
  void* userData = nullptr;
  bool published = false;
};

// Looks the window up in this process; false when it is not one of ours.
bool Lookup(WindowHandle window, WindowRef* out) {
  if (ProcessOf(window) != Pid()) return false;
  WindowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.windows.find(IdOf(window));
  if (it == table.windows.end()) return false;
  const WindowRecord& record = it->second;
  *out = WindowRef{record.queue, record.proc, record.userData, record.published};
  return true;
}

Message MakeMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  return Message{window, msg, wParam, lParam, TickCount()};
}

}  // namespace

namespace detail {

intptr_t CallWindowProcedure(const Message& message) {
  WindowRef record;
  if (!Lookup(message.window, &record)) return 0;
  return record.proc(message.window, message.message, message.wParam, message.lParam);
}

void DestroyThreadWindows(ThreadId thread) {
  std::vector<std::pair<WindowHandle, WindowRecord>> ended;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto it = table.windows.begin(); it != table.windows.end();) {
      if (it->second.queue->owner() == thread) {
        ended.emplace_back(MakeHandle(Pid(), it->first), std::move(it->second));
        it = table.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [window, record] : ended) CleanUp(window, record);
}

bool PostToPublishedWindow(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  WindowRef record;
  if (!Lookup(window, &record) || !record.published) return false;
  return record.queue->Post(MakeMessage(window, msg, wParam, lParam));
}

}  // namespace detail

WindowHandle CreateWindow(const char* className, const char* title, WindowProc proc,
                          void* userData) {
  if (!proc) return 0;
  WindowRecord record{detail::CurrentQueue(), proc, userData, className != nullptr, {}, {}, {}};
  std::string dir;
  if (record.published) {
    record.className = className;
    record.title = title ? title : "";
    dir = RuntimeSubdir("windows");
    if (dir.empty()) return 0;
  }
  uint32_t id;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    id = table.nextId++;
    table.windows.emplace(id, record);
  }
  WindowHandle window = MakeHandle(Pid(), id);
  if (record.published) {
    std::string path = PublicationPath(dir, record.className.c_str(), record.title.c_str());
    if (!Publish(path, id)) {
      DestroyWindow(window);
      return 0;
    }
    WindowTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.windows.find(id);
    if (it != table.windows.end()) it->second.publicationPath = path;
  }
  return window;
}

bool DestroyWindow(WindowHandle window) {
  WindowRecord record;
  if (!TakeWindow(window, &record)) return false;
  CleanUp(window, record);
  return true;
}

void* WindowUserData(WindowHandle window) {
  WindowRef record;
  return Lookup(window, &record) ? record.userData : nullptr;
}

ThreadId WindowThread(WindowHandle window) {
  WindowRef record;
  return Lookup(window, &record) ? record.queue->owner() : 0;
}

bool PostMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (window == 0) return detail::CurrentQueue()->Post(MakeMessage(0, msg, wParam, lParam));
  if (ProcessOf(window) != Pid()) {
    return detail::PostToProcess(static_cast<pid_t>(ProcessOf(window)), 0, window, msg, wParam,
                                 lParam) == detail::RemotePost::kSent;
  }
  WindowRef record;
  if (!Lookup(window, &record)) return false;
  return record.queue->Post(MakeMessage(window, msg, wParam, lParam));
}

intptr_t SendMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  WindowRef record;
  if (!Lookup(window, &record)) return 0;
  const std::shared_ptr<ThreadQueue>& self = detail::CurrentQueue();
  if (record.queue == self) return record.proc(window, msg, wParam, lParam);
  return record.queue->Send(self, MakeMessage(window, msg, wParam, lParam));
}

intptr_t DefWindowProc(WindowHandle, uint32_t, uintptr_t, intptr_t) {
  return 0;
}

WindowHandle FindWindow(const char* className, const char* title) {
  if (!className) return 0;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const auto& [id, record] : table.windows) {
      if (Matches(record, className, title)) return MakeHandle(Pid(), id);
    }
  }
  std::string dir = RuntimeSubdir("windows");
  if (dir.empty()) return 0;
  if (title) return ReadPublication(PublicationPath(dir, className, title));
  const std::string prefix = PublicationPrefix(className);
  DIR* listing = opendir(dir.c_str());
  if (!listing) return 0;
  WindowHandle found = 0;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    found = ReadPublication(dir + "/" + name);
    if (found) break;
  }
  closedir(listing);
  return found;
}

}  // namespace plat
