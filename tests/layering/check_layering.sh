#!/usr/bin/env bash
# Shows that the build enforces the layer order: a small project on the real rules fails to
# build or configure for each kind of crossing and builds when nothing crosses; and the real
# build tree puts no source folder on the include path, which would let anything see anything.
# Usage: check_layering.sh CMAKE GENERATOR CXX QOR_CMAKE_DIR BUILD_DIR SOURCE_DIR
set -uo pipefail
cmake=$1 generator=$2 cxx=$3 qor_cmake_dir=$4 build_dir=$5 source_dir=$6
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qor-layering-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# probe | step that must fail (none, configure or build) | text the failure must show
cases=(
  "none|none|"
  "include_upper|build|upper/upper.h' file not found"
  "link_upper|configure|lower links upper, which comes after it in the layer order"
  "link_support|configure|library upper links the test support probe_support"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r probe failing expected <<<"$entry"
  dir=$work/$probe
  "$cmake" -S "$here" -B "$dir" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQOR_CMAKE_DIR="$qor_cmake_dir" -DPROBE="$probe" >"$dir.log" 2>&1
  configured=$?
  built=1
  if ((configured == 0)); then
    "$cmake" --build "$dir" >>"$dir.log" 2>&1
    built=$?
  fi
  case $failing in
    none) ok=$(( configured == 0 && built == 0 )) ;;
    configure) ok=$(( configured != 0 )) ;;
    build) ok=$(( configured == 0 && built != 0 )) ;;
  esac
  if ((ok)) && [ -n "$expected" ] && ! grep -qF -- "$expected" "$dir.log"; then ok=0; fi
  if ((ok)) && [ "$failing" = none ] && ! "$dir/tests/upper_probe"; then ok=0; fi
  if ((ok)); then
    echo "ok: $probe"
  else
    echo "FAILED: $probe (expected the $failing step to fail showing '$expected'); its log:"
    cat "$dir.log"
    failures=$((failures + 1))
  fi
done

# The real tree: no compile command may see a source folder directly.
if grep -qE -- "-I$source_dir(/[A-Za-z_]+)?/? " "$build_dir/compile_commands.json"; then
  echo "FAILED: a compile command of the real build puts a source folder on the include path:"
  grep -oE -- "-I$source_dir(/[A-Za-z_]+)?/? " "$build_dir/compile_commands.json" | sort -u
  failures=$((failures + 1))
else
  echo "ok: the real build includes through the per-layer roots only"
fi
exit $((failures != 0))
