#!/usr/bin/env bash
# The test programs' wine wrapper (cmake/wine-run.sh) against a stand-in wine that fails or
# succeeds as each case says: a start that ends silently with a failure is made once more and
# listed; one that wrote anything, or succeeded, never is.
set -uo pipefail
wrapper="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# The stand-in wine: runs its "program" (a shell snippet) with the attempt number in $n.
cat >"$scratch/wine" <<'WINE'
#!/usr/bin/env bash
n=$(( $(cat "$STAND_IN_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$STAND_IN_COUNT"
eval "$1"
WINE
chmod +x "$scratch/wine"

# check <name> <program snippet> <expected exit> <expected output> <expected starts> <expected restarts listed>
check() {
  local name="$1" program="$2" want_code="$3" want_out="$4" want_starts="$5" want_listed="$6" out code starts listed
  rm -f "$scratch/count" "$scratch/restarts"
  out="$(STAND_IN_COUNT="$scratch/count" KESTREL_WINE_RESTARTS="$scratch/restarts" \
    bash "$wrapper" "$scratch/wine" "$program" 2>"$scratch/err")"
  code=$?
  starts="$(cat "$scratch/count")"
  listed="$( [ -f "$scratch/restarts" ] && wc -l <"$scratch/restarts" || echo 0)"
  if [ "$code" != "$want_code" ] || [ "$out" != "$want_out" ] || [ "$starts" != "$want_starts" ] ||
    [ "$listed" != "$want_listed" ]; then
    echo "FAIL $name: exit $code (want $want_code), output '$out' (want '$want_out'), $starts starts (want $want_starts), $listed listed (want $want_listed)"
    cat "$scratch/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "silent failure, then a run" 'if [ $n -eq 1 ]; then echo "wine: could not start" >&2; exit 5; fi; echo ran' 0 ran 2 1
check "silent failure twice: the second's exit code" 'echo "wine: could not start" >&2; exit 5' 5 "" 2 1
check "a test that failed after writing" 'echo "[ RUN ] x"; exit 1' 1 "[ RUN ] x" 1 0
check "a silent success" 'exit 0' 0 "" 1 0
check "the program's exit code passed on" 'echo out; exit 7' 7 out 1 0

# What wine said, and that the start was made again, stay in the test's log.
rm -f "$scratch/count"
STAND_IN_COUNT="$scratch/count" bash "$wrapper" "$scratch/wine" \
  'if [ $n -eq 1 ]; then echo "wine: could not start" >&2; exit 5; fi; echo ran' >/dev/null 2>"$scratch/err"
grep -q "wine: could not start" "$scratch/err" || { echo "FAIL wine's error output is not in the log"; failures=$((failures + 1)); }
grep -q "starting it once more" "$scratch/err" || { echo "FAIL the restart is not said"; failures=$((failures + 1)); }
exit $((failures > 0))
