// DynamicLinkLibrary over the platform's library loading.
#include "noderuntime/dynamic_link_library.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "noderuntime/owned_text.h"

namespace {

// "dir/libfoo.so" or "C:\\x\\QORIPC32.DLL" -> file name without directory and extension,
// upper case.
char* BaseNameOf(const char* path) {
  // A null path gives an empty string, so the base name is then an empty copy rather than null.
  std::string name(path ? path : "");
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // The first dot ends the name, so "Missing.Lib.dll" becomes "MISSING", not "MISSING.LIB".
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return DuplicateText(name.c_str());
}

}  // namespace

DynamicLinkLibrary::DynamicLinkLibrary(const char* name) {
  // Without a name, path_ stays null, so a later Load returns false.
  if (!name) return;
  path_ = DuplicateText(name);
  baseName_ = BaseNameOf(name);
  Load();
}

DynamicLinkLibrary::DynamicLinkLibrary(plat::ModuleHandle module)
    : module_(module), wrapped_(true) {
  path_ = DuplicateText(plat::ModuleFileName(module).c_str());
  // The base name comes from the file name the platform reports for the module. LoadCount stays 0.
  baseName_ = BaseNameOf(path_);
}

DynamicLinkLibrary::~DynamicLinkLibrary() {
  // However often it was loaded, one free undoes this object's hold on the library.
  if (module_ && loadCount_ != 0 && !wrapped_) plat::FreeLibrary(module_);
  module_ = nullptr;
  std::free(path_);
  std::free(baseName_);
}

bool DynamicLinkLibrary::Load() {
  if (module_) {
    ++loadCount_;
    return true;
  }
  if (!path_) return false;
  // The previous error mode is restored right after the load, so the setting holds only for this
  // call.
  const uint32_t previous = plat::SetErrorMode(kLoadErrorMode);
  module_ = plat::LoadLibrary(path_);
  plat::SetErrorMode(previous);
  // A failed load leaves the count at 0, so Unload and the destructor free nothing.
  loadCount_ = module_ ? 1 : 0;
  return module_ != nullptr;
}

bool DynamicLinkLibrary::Unload() {
  // A wrapped module is counted down but never freed, and module_ stays set, so Symbol keeps
  // working.
  if (module_ && loadCount_ > 0 && --loadCount_ == 0 && !wrapped_) {
    plat::FreeLibrary(module_);
    module_ = nullptr;
  }
  return true;
}

void* DynamicLinkLibrary::Symbol(const char* name) const {
  return module_ && name ? plat::GetProcAddress(module_, name) : nullptr;
}
