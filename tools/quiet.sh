#!/usr/bin/env bash
# Runs a command with its output held back: nothing shows when it succeeds, all of it
# (standard output and errors, in order) when it fails, with its exit status.
# --keep FILE keeps the output in FILE (written anew each run) instead of a temporary file.
set -uo pipefail
keep=""
if [ "${1:-}" = --keep ]; then
  log=$2
  keep=$2
  shift 2
  mkdir -p "$(dirname "$log")" || exit
else
  log=$(mktemp "${TMPDIR:-/tmp}/kelvora-quiet.XXXXXX")
  trap 'rm -f "$log"' EXIT
fi
"$@" >"$log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$log" >&2
  [ -z "$keep" ] || echo "(kept in $keep)" >&2
fi
exit "$rc"
