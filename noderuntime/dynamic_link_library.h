// DynamicLinkLibrary: a library loaded by name (or an already loaded module wrapped), with a
// count of its loads, and its entries looked up by name.
#pragma once

#include <cstdint>

#include "platform/library.h"

class DynamicLinkLibrary {
 public:
  // A null name gives an empty object; otherwise the library is loaded at once.
  explicit DynamicLinkLibrary(const char* name);
  // Wraps a module that someone else loaded; this object never frees it.
  explicit DynamicLinkLibrary(plat::ModuleHandle module);
  virtual ~DynamicLinkLibrary();
  DynamicLinkLibrary(const DynamicLinkLibrary&) = delete;
  DynamicLinkLibrary& operator=(const DynamicLinkLibrary&) = delete;

  // Loads the library (silently: the error mode is set for the load), or counts one more
  // load when it is loaded already.
  bool Load();
  // Counts one load off; the library is freed when the count reaches 0. Always true.
  bool Unload();
  // The entry's address; null without a module or without such an entry.
  void* Symbol(const char* name) const;

  plat::ModuleHandle Module() const { return module_; }
  const char* Path() const { return path_; }
  // The file name without directory and extension, in upper case ("QORIPC32").
  const char* BaseName() const { return baseName_; }
  uint32_t LoadCount() const { return loadCount_; }

 private:
  static constexpr uint32_t kLoadErrorMode = 0x8001;  // fail critical errors, no file box

  plat::ModuleHandle module_ = nullptr;
  char* path_ = nullptr;
  char* baseName_ = nullptr;
  uint32_t loadCount_ = 0;
  bool wrapped_ = false;  // someone else loaded the module: it is never freed from here
};
