#!/bin/sh
# Runs a command in a private mount namespace whose /etc is an overlay over
# a tmpfs, so tests can write the system configuration folders without
# touching the machine's own. Sets REMOTE_PRIVATE_ETC=1 when that worked;
# tests that need it skip themselves otherwise.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  exec unshare -m --propagation private sh -c '
    t=/tmp/remote_private_etc
    mkdir -p "$t" &&
    mount -t tmpfs tmpfs "$t" &&
    mkdir "$t/upper" "$t/work" &&
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$t/upper",workdir="$t/work" /etc &&
    export REMOTE_PRIVATE_ETC=1
    exec "$@"' sh "$@"
fi
exec "$@"
