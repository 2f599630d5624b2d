// The runtime directory: chosen once per process from the environment, created 0700 and
// refused when someone else owns it, since every live object of ours is found through it.
#include "platform/runtime.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace plat {
namespace {

// Creates each missing component of path; the last one with mode 0700.
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// A directory of ours, not a link, reachable by nobody else: live objects in it trust that
// their peers are of the same user.
bool MakePrivateDirectory(const std::string& path) {
  if (path.empty() || path[0] != '/' || !MakeDirectories(path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::string ChooseRuntimeDir() {
  if (const char* dir = getenv("QOR_RUNTIME_DIR"); dir && *dir) return dir;
  if (geteuid() == 0) return "/run/qor";
  if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return std::string(xdg) + "/qor";
  return "/tmp/qor-" + std::to_string(geteuid());
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const std::string& RuntimeDir() {
  static const std::string dir = [] {
    std::string chosen = StripTrailingSlashes(ChooseRuntimeDir());
    return MakePrivateDirectory(chosen) ? chosen : std::string();
  }();
  return dir;
}

std::string RuntimeSubdir(const char* name) {
  const std::string& root = RuntimeDir();
  if (root.empty() || !name || !*name) return std::string();
  std::string path = root + "/" + name;
  return MakePrivateDirectory(path) ? path : std::string();
}

const std::string& ConfigDir() {
  static const std::string dir = [] {
    const char* env = getenv("QOR_CONFIG_DIR");
    return StripTrailingSlashes(env && *env ? env : "/etc/qor");
  }();
  return dir;
}

}  // namespace plat
