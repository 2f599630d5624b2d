// The entries of the sibling libraries wbprobe and mifprobe as the listing calls them: the
// contract between the listing and whichever library answers to those names.
#pragma once

#include <cstdint>

extern "C" {

// Profile names of one kind (0 or 1): *count texts. The array is the caller's to release with
// free(); the texts stay the library's and last only while it is loaded.
using GetCIMProfileAsServiceEntry = char** (*)(uint32_t* count, int kind);

// One result byte per class name of the namespace, in their order.
using CheckCIMClassesEntry = void (*)(const char16_t* nameSpace, uint32_t count,
                                      const char16_t** classNames, uint8_t* results);

// One result byte per class name (local code page), in their order.
using CheckDMIClassesEntry = void (*)(uint32_t count, const char** classNames, uint8_t* results);
}

inline constexpr char kProfileLibrary[] = "wbprobe.dll";
inline constexpr char kDmiLibrary[] = "mifprobe.dll";
inline constexpr char kProfileEntry[] = "GetCIMProfileAsService";
inline constexpr char kCimCheckEntry[] = "CheckCIMClasses";
inline constexpr char kDmiCheckEntry[] = "CheckDMIClasses";
