#!/bin/sh
# Runs a test program as the unprivileged user nobody when started as root,
# as itself otherwise; 77 (skipped) when no such user can be taken.
if [ "$(id -u)" != 0 ]; then exec "$@"; fi
if ! command -v setpriv >/dev/null 2>&1 || ! id nobody >/dev/null 2>&1; then
  echo "cannot run as an unprivileged user: no setpriv or no user nobody"
  exit 77
fi
exec env TMPDIR=/tmp setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"
