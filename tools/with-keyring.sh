#!/bin/bash
# with-keyring.sh CMD... : runs CMD on a private D-Bus session bus with an unlocked
# gnome-keyring Secret Service and a throwaway HOME; CMD's exit status passes through.
set -euo pipefail
if [ -z "${WITH_KEYRING_INNER:-}" ]; then
  tmp=$(mktemp -d -t with-keyring.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/home" "$tmp/run"
  status=0
  WITH_KEYRING_INNER=1 HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
    XDG_DATA_HOME="$tmp/home/.local/share" dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
printf '%s' "ci-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets
exec "$@"
