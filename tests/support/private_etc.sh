#!/bin/sh
# Runs a command in a private mount namespace where the system folders tests
# write are private: /etc and /opt are overlays, /tmp, /run/systemd,
# /run/user, /usr/share/dbus-1/services and /opt/kavu_daemon are empty tmpfs.
# Sets REMOTE_PRIVATE_ETC=1 when that worked; tests that need it skip
# themselves otherwise.
#
# A working folder under /tmp (a clone built there) stays visible: the shell
# sits in its top folder while the new /tmp is mounted and binds that folder
# (".", the old one) back over its own path.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  exec unshare -m --propagation private sh -c '
    set -e
    here=$PWD
    keep=
    case "$here/" in
      /tmp/?*/*) rest=${here#/tmp/}; keep=/tmp/${rest%%/*} ;;
    esac
    if [ -n "$keep" ]; then cd "$keep"; fi
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    if [ -n "$keep" ]; then
      mkdir "$keep"
      mount --no-canonicalize --bind . "$keep"
    fi
    cd "$here"

    t=/tmp/remote_private_etc
    mkdir "$t"
    mount -t tmpfs -o mode=0700 tmpfs "$t"
    mkdir "$t/etc" "$t/etc_work" "$t/opt" "$t/opt_work"
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$t/etc",workdir="$t/etc_work" /etc
    # A mount point made on the real /opt would outlive the namespace.
    mount -t overlay overlay -o lowerdir=/opt,upperdir="$t/opt",workdir="$t/opt_work" /opt
    mkdir -p /opt/kavu_daemon
    mount -t tmpfs -o mode=0755 tmpfs /opt/kavu_daemon
    # The overlays hold their own references to the work folder, so it can
    # leave /tmp, which tests then find empty.
    umount -l "$t"
    rmdir "$t"

    for d in /run/systemd /run/user /usr/share/dbus-1/services; do
      if [ -d "$d" ]; then mount -t tmpfs -o mode=0755 tmpfs "$d"; fi
    done
    export REMOTE_PRIVATE_ETC=1
    exec "$@"' sh "$@"
fi
exec "$@"
