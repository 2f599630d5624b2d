// Where live named objects of this runtime are kept (endpoints, locks, atoms, published
// windows) and where configuration is read from.
#pragma once

#include <string>

namespace plat {

// $QOR_RUNTIME_DIR, else /run/qor for root, else $XDG_RUNTIME_DIR/qor, else /tmp/qor-<uid>.
// Created mode 0700 on first use and fixed for the life of the process. Empty when the
// directory cannot be made safe (not creatable, or owned by another user).
const std::string& RuntimeDir();

// RuntimeDir()/name, created mode 0700. Empty on failure.
std::string RuntimeSubdir(const char* name);

// $QOR_CONFIG_DIR, default /etc/qor.
const std::string& ConfigDir();

}  // namespace plat
