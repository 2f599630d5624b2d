// Loading libraries by the names the system uses ("QORIPC32.DLL", "harbord.exe"), looking up
// their entries, and the process's error mode.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

using ModuleHandle = void*;

// Maps a name to its native form, in one place: '\' becomes '/', "X.DLL" and a bare "X"
// without any '.' become "libX.so", "x.exe" becomes "x" (suffixes in any case); a native name
// such as "libz.so.1" stays; directories are kept.
std::string MapLibraryName(const char* name);

// The same for a program: '\' becomes '/' and "x.exe" becomes "x"; any other name stays.
std::string MapProgramName(const char* name);

// Loads the mapped name: a name with a directory as it stands, otherwise the running
// program's directory first, then the normal search. Null on failure (see LibraryError).
[[nodiscard]] ModuleHandle LoadLibrary(const char* name);

bool FreeLibrary(ModuleHandle module);

// Null when the entry is missing or module is null.
[[nodiscard]] void* GetProcAddress(ModuleHandle module, const char* entry);

// Why the calling thread's last LoadLibrary or GetProcAddress failed; empty if it did not.
std::string LibraryError();

// The error mode is a stored value (there are no error dialogs to silence here).
// SetErrorMode returns the previous mode.
uint32_t SetErrorMode(uint32_t mode);
uint32_t GetErrorMode();

// The file the module was loaded from; null: the program's own file. Empty on failure.
std::string ModuleFileName(ModuleHandle module);

}  // namespace plat
