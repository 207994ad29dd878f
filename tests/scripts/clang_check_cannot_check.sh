#!/usr/bin/env bash
# scripts/clang-check: a missing compile_commands.json or clang++ is one line
# saying what to run and exit status 2; a refused file stays 1.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/clang-check
python=$(python3 -c 'import sys; print(sys.executable)')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/empty_build" "$tmp/build" "$tmp/no_clang" "$tmp/clang_ok" "$tmp/clang_refuses"
printf '[{"directory": "%s", "command": "c++ -c x.cpp -o x.o", "file": "x.cpp"}]\n' "$tmp" \
  >"$tmp/build/compile_commands.json"
printf '#!/bin/sh\nexit 0\n' >"$tmp/clang_ok/clang++"
printf '#!/bin/sh\necho "x.cpp:1:1: error: refused"\nexit 1\n' >"$tmp/clang_refuses/clang++"
chmod +x "$tmp/clang_ok/clang++" "$tmp/clang_refuses/clang++"

fail=0
# name, PATH, build folder, wanted status, wanted line count, texts the output must hold
check() {
  local name=$1 path=$2 build=$3 want_code=$4 want_lines=$5
  shift 5
  local out code lines
  out=$(PATH=$path "$python" "$script" "$build" 2>&1)
  code=$?
  lines=$(printf '%s\n' "$out" | wc -l)
  if [ "$code" != "$want_code" ] || [ "$lines" != "$want_lines" ]; then
    echo "$name: status $code, $lines lines, want $want_code and $want_lines:"; echo "$out"; fail=1
  fi
  if grep -q Traceback <<<"$out"; then echo "$name: traceback:"; echo "$out"; fail=1; fi
  local text
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then echo "$name: no \"$text\" in:"; echo "$out"; fail=1; fi
  done
}
check "no compile_commands.json" "$tmp/clang_ok" "$tmp/empty_build" 2 1 \
  "$tmp/empty_build" compile_commands.json "BUILD_DIR=$tmp/empty_build scripts/build"
check "no clang++" "$tmp/no_clang" "$tmp/build" 2 1 "clang++ not found" scripts/install-deps
check "clang++ accepts" "$tmp/clang_ok" "$tmp/build" 0 1 "clang: 1 of 1 files compile"
check "clang++ refuses" "$tmp/clang_refuses" "$tmp/build" 1 3 "clang refuses x.cpp" "error: refused" \
  "clang: 0 of 1 files compile"
exit $fail
