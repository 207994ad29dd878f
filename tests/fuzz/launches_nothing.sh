#!/bin/sh
# Runs a corpus replay under strace and fails when the target starts any
# program: an input's run must not depend on, or wait for, the machine's
# tools. Skipped (77) where strace is missing or cannot trace.
# Usage: launches_nothing.sh <replay command> [arguments...]
command -v strace >/dev/null 2>&1 || exit 77
strace -f -qq -o /dev/null true 2>/dev/null || exit 77
# The leak checker cannot run under ptrace; the corpus test itself checks leaks.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
strace -f -qq -e trace=execve -e signal=none -o "$log" "$@" >/dev/null || { echo "the replay failed"; exit 1; }
# The first execve is the replay itself; a failed lookup on PATH counts too.
starts=$(grep -c 'execve(' "$log")
if [ "$starts" -ne 1 ]; then
  echo "programs started: $((starts - 1))"
  grep 'execve(' "$log" | tail -n +2 | cut -c1-160
  exit 1
fi
