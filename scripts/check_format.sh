#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ source does not follow the repository's
# .clang-format. Fix with: clang-format -i FILES
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  echo "check_format: not formatted by .clang-format:" >&2
  grep -oE '^[^ :]+\.(cpp|h):' <<<"$report" | tr -d : | sort -u | sed 's/^/  /' >&2
  exit 1
fi
echo "check_format: ${#files[@]} files follow .clang-format"
