// Turns an object's name (a mutex, an atom table entry, a window class, a bus node) into a
// file name that is safe in one directory: no '/', no "..", bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Letters, digits, '-' and '_' stay; every other byte (also '.', '%', '/') becomes %XX, so
// the result never contains '/' nor starts with '.', and different names give different
// file names. An empty name becomes "%". A result longer than maxLength is cut and ends in
// '~' and 16 hex digits of a hash of the whole name. maxLength is raised to at least 24.
std::string ObjectFileName(std::string_view name, size_t maxLength = 128);

// RuntimeSubdir(subdir) + "/" + ObjectFileName(name, maxLength); empty when the runtime
// directory is unusable.
std::string ObjectPath(const char* subdir, std::string_view name, size_t maxLength = 128);

}  // namespace plat
