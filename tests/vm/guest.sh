#!/bin/sh
# Runs inside the test VM (busybox sh), after /init has mounted the file systems and loaded
# hid, hid-generic and uhid. Each step's verdict goes to the result port ($1), one line each,
# then "KESTREL-VM PASS" or nothing: the host treats anything but that line as a failure.
port="$1"
bin=/kestrel/bin
failed=0

report() {
  echo "$*" >>"$port"
  echo "vm: $*"
}
uptime_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

step() {
  name="$1"; shift
  begin=$(uptime_ms)
  "$@"
  status=$?
  took=$(( $(uptime_ms) - begin ))
  if [ "$status" -eq 0 ]; then report "ok $name (${took} ms)"; else report "FAIL $name (exit $status, ${took} ms)"; failed=1; fi
}

# comm's hidraw backend against uhid devices of its own.
hidraw_tests() {
  timeout 90 "$bin/kestrel-vm-hidraw-test" --gtest_color=no
}

# The whole program: a blank simulated scanner on uhid, kestrel-cli with the real libcomm.so
# updating it, and the simulated scanner checking its flash against the catalogue when it
# leaves the bus after the finish command.
whole_update() {
  "$bin/kestrel-uhid-bridge" --scanner blank --verify --timeout 80 >/tmp/bridge.log 2>&1 &
  bridge=$!
  timeout 80 "$bin/kestrel-cli" --devices 1 --timeout 70
  cli_status=$?
  [ "$cli_status" -eq 0 ] || kill "$bridge" 2>/dev/null
  wait "$bridge"
  bridge_status=$?
  sed 's/^/bridge: /' /tmp/bridge.log
  echo "kestrel-cli exit $cli_status, bridge exit $bridge_status"
  [ "$cli_status" -eq 0 ] && [ "$bridge_status" -eq 0 ]
}

# Three blank scanners at once and kestrel-cli --parallel 3: each scanner updated by a session of
# one worker process that held it throughout (comm's claims), after any session that failed (a
# reply that misses its time-out on a loaded machine makes one fail, and the program tries
# again), and each verified. How many workers shared the three out is printed ("distinct holders").
parallel_update() {
  for n in 1 2 3; do
    "$bin/kestrel-uhid-bridge" --scanner blank --verify --label "$n" --timeout 80 >/tmp/bridge-$n.log 2>&1 &
    eval "bridge$n=\$!"
  done
  timeout 80 "$bin/kestrel-cli" --parallel 3 --devices 3 --timeout 70 >/tmp/parallel.log 2>&1
  cli_status=$?
  sed 's/^/kestrel-cli: /' /tmp/parallel.log | grep -v '当前进度'
  ok=1
  for n in 1 2 3; do
    eval "pid=\$bridge$n"
    [ "$cli_status" -eq 0 ] || kill "$pid" 2>/dev/null
    wait "$pid" || ok=0
    sed "s/^/bridge $n: /" /tmp/bridge-$n.log
  done
  holders=$(cat /tmp/bridge-1.log /tmp/bridge-2.log /tmp/bridge-3.log | grep '^opened by process' | sort -u | wc -l)
  echo "kestrel-cli exit $cli_status, bridges ok $ok, distinct holders $holders"
  [ "$cli_status" -eq 0 ] && [ "$ok" -eq 1 ] && grep -q '^ended (devices): 3 counted' /tmp/parallel.log
}

# The same through the radio receiver: feature reports only, the wireless steps on the real
# libcomm.so, the wireless scanner's flash checked by the bridge once the host let go.
wireless_update() {
  "$bin/kestrel-uhid-bridge" --receiver blank --verify --timeout 80 >/tmp/receiver.log 2>&1 &
  bridge=$!
  timeout 80 "$bin/kestrel-vm-wireless-update"
  host_status=$?
  [ "$host_status" -eq 0 ] || kill "$bridge" 2>/dev/null
  wait "$bridge"
  bridge_status=$?
  sed 's/^/bridge: /' /tmp/receiver.log
  echo "wireless update exit $host_status, bridge exit $bridge_status"
  [ "$host_status" -eq 0 ] && [ "$bridge_status" -eq 0 ]
}

report "booted at $(uptime_ms) ms, kernel $(uname -r)"
for s in $(cat /kestrel/steps); do
  step "$s" "$s"
done
report "results at $(uptime_ms) ms"
[ "$failed" -eq 0 ] && report "KESTREL-VM PASS"
