#!/usr/bin/env bash
# Configures (once) and builds one build directory. Usage: scripts/configure.sh DIR [cmake options...]
set -euo pipefail
dir=$1; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@"
fi
cmake --build "$dir" -j "$(nproc)"
