// dlopen behind the system's library names; the running program's directory comes first so
// that an installation uses its own copies of our libraries.
#include "platform/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include <strings.h>
#include <atomic>

#include "platform/process_info.h"

namespace plat {
namespace {

std::atomic<uint32_t> g_errorMode{0};
thread_local std::string t_lastError;

bool EndsWithNoCase(const std::string& text, const char* suffix, size_t suffixLength) {
  return text.size() > suffixLength &&
         strcasecmp(text.c_str() + text.size() - suffixLength, suffix) == 0;
}

void RememberError() {
  const char* why = dlerror();
  t_lastError = why ? why : "unknown error";
}

}  // namespace

namespace {

// '\' becomes '/'; the name is cut into its directory (with its '/') and its file name.
void SplitMapped(const char* name, std::string* dir, std::string* base) {
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string MapProgramName(const char* name) {
  if (!name) return std::string();
  std::string dir, base;
  SplitMapped(name, &dir, &base);
  if (EndsWithNoCase(base, ".exe", 4)) base.resize(base.size() - 4);
  return dir + base;
}

std::string MapLibraryName(const char* name) {
  if (!name) return std::string();
  std::string dir, base;
  SplitMapped(name, &dir, &base);
  if (EndsWithNoCase(base, ".dll", 4)) {
    base = "lib" + base.substr(0, base.size() - 4) + ".so";
  } else if (EndsWithNoCase(base, ".exe", 4)) {
    base.resize(base.size() - 4);
  } else if (!base.empty() && base.find('.') == std::string::npos) {
    // A bare library name, as the system loads its sibling libraries ("wbprobe").
    base = "lib" + base + ".so";
  }
  return dir + base;
}

ModuleHandle LoadLibrary(const char* name) {
  std::string mapped = MapLibraryName(name);
  if (mapped.empty()) {
    t_lastError = "no library name";
    return nullptr;
  }
  void* module = nullptr;
  if (mapped.find('/') == std::string::npos) {
    std::string local = ProgramDirectory() + mapped;
    module = dlopen(local.c_str(), RTLD_NOW);
    if (!module) module = dlopen(mapped.c_str(), RTLD_NOW);
  } else {
    module = dlopen(mapped.c_str(), RTLD_NOW);
  }
  if (module) {
    t_lastError.clear();
  } else {
    RememberError();
  }
  return module;
}

bool FreeLibrary(ModuleHandle module) {
  return module && dlclose(module) == 0;
}

void* GetProcAddress(ModuleHandle module, const char* entry) {
  if (!module || !entry) return nullptr;
  dlerror();
  void* address = dlsym(module, entry);
  if (address) {
    t_lastError.clear();
  } else {
    RememberError();
  }
  return address;
}

std::string LibraryError() {
  return t_lastError;
}

uint32_t SetErrorMode(uint32_t mode) {
  return g_errorMode.exchange(mode);
}

uint32_t GetErrorMode() {
  return g_errorMode.load();
}

std::string ModuleFileName(ModuleHandle module) {
  if (!module) return ProgramPath();
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) {
    // The main program's own handle has an empty name.
    return ProgramPath();
  }
  char resolved[PATH_MAX];
  if (realpath(map->l_name, resolved)) return resolved;
  return map->l_name;
}

}  // namespace plat
