#!/bin/sh
# Runs a command on a private D-Bus session bus with a Secret Service of its own: gnome-keyring,
# unlocked, keeping its keyring in a temporary home that is removed afterwards.
set -eu
home=$(mktemp -d)
# The daemon leaves when its bus does, but can still be writing its keyring for a moment after the
# command ends: retry the removal for up to five seconds, and keep the command's own exit status.
remove_home() {
  status=$?
  tries=0
  until rm -rf "$home" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -ge 50 ] && { echo "could not remove $home" >&2; break; }
    sleep 0.1
  done
  exit "$status"
}
trap remove_home EXIT
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c \
  'printf test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null &&
   "$@"' sh "$@" 2> "$home/bus.log" || { status=$?; grep -v "dbus-daemon\|^$" "$home/bus.log" >&2 || true; exit $status; }
