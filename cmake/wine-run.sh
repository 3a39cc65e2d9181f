#!/usr/bin/env bash
# wine-run.sh WINE PROGRAM [ARGUMENT...]: runs a cross-built test program under wine for CTest
# (the toolchain's emulator). Now and then wine itself ends a program before it has run (no
# output at all, not even the test framework's first line): such a start is tried once more, so
# that wine's failure is not reported as the test's. Only then: a program that wrote anything,
# or that exited 0, is never started again. Wine's error output stays in the test's log, and
# each restart is added to the file KESTREL_WINE_RESTARTS names (the stage counts them).
set -uo pipefail
wine="$1"
shift
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$wine" "$@" | tee "$out"
  code=${PIPESTATUS[0]}
  if [ "$code" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ]; then
    exit "$code"
  fi
  echo "wine-run: wine ended $1 with exit code $code before it wrote anything; starting it once more" >&2
  if [ -n "${KESTREL_WINE_RESTARTS:-}" ]; then
    echo "$1 $* (exit code $code)" >>"$KESTREL_WINE_RESTARTS"
  fi
done
