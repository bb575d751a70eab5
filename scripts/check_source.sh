#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Source hygiene: every source file carries its SPDX line, and C/C++ sources
# are formatted as .clang-format says. `--fix` reformats instead of checking.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
while IFS= read -r f; do
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "missing SPDX line: $f"
    fail=1
  fi
done < <(git ls-files -co --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' '*.java' '*.py' '*.sh' '*.cmake' 'CMakeLists.txt' '*.in' '*.map' '.ci/run' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
mapfile -t cxx < <(git ls-files -co --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if [ "${1:-}" = "--fix" ]; then
  "$CLANG_FORMAT" -i "${cxx[@]}"
else
  "$CLANG_FORMAT" --dry-run --Werror "${cxx[@]}" || fail=1
fi
exit $fail
