#!/usr/bin/env bash
# Each plug-in exports exactly its entry points.
set -euo pipefail
exports() { nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort; }
fail=0
check() {
  local lib=$1 want=$2 got
  got=$(exports "$lib" | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "$lib exports [$got], want [$want]"; fail=1
  fi
}
check "$1" "KavuDaemon load_plugin_v4"
check "$2" "load_plugin_v4"
exit $fail
