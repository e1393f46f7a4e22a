#!/bin/sh
# Runs a command on a private D-Bus session bus with a Secret Service of its own: gnome-keyring,
# unlocked, keeping its keyring in a temporary home that is removed afterwards.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c \
  'printf test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null &&
   "$@"' sh "$@" 2> "$home/bus.log" || { status=$?; grep -v "dbus-daemon\|^$" "$home/bus.log" >&2 || true; exit $status; }
