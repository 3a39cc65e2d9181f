#!/bin/sh
# compile.sh MSGFMT IN.po OUT.mo
# msgfmt with every check (formats keep their conversions, the header is complete), printing
# its statistics line. The log lines end in "\r\n" on purpose, so that warning is dropped.
set -eu
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$1" --check --statistics -o "$3" "$2" 2> "$log"; then
  cat "$log" >&2
  exit 1
fi
grep -v "should not contain the '\\\\r' escape sequence" "$log" >&2 || true
