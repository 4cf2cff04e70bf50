#!/usr/bin/env bash
# Runs a command with its output held back: nothing shows when it succeeds, all of it
# (standard output and errors, in order) when it fails, with its exit status.
set -uo pipefail
log=$(mktemp "${TMPDIR:-/tmp}/kelvora-quiet.XXXXXX")
trap 'rm -f "$log"' EXIT
"$@" >"$log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || cat "$log" >&2
exit "$rc"
