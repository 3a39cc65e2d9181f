#!/usr/bin/env bash
# Boots a stock Debian cloud kernel under qemu with a busybox initramfs that holds our binaries,
# runs tests/vm/guest.sh inside it against the real HID stack (uhid devices, hidraw nodes) and
# reports what the guest wrote to its second serial port.
#
#   run-vm.sh --work DIR --steps "STEP..." [--cache DIR] [--timeout SECONDS] FILE...
#
# STEPs are guest.sh functions (hidraw_tests, whole_update, wireless_update), run in order.
# FILEs are the executables and shared libraries to carry (into /kestrel/bin, side by side, so
# RUNPATH $ORIGIN finds libcomm.so); the libraries they need come along, found with ldd.
# Exit status: 0 when the guest reported a pass, 77 when qemu cannot start at all, 1 otherwise.
# KESTREL_VM_ACCEL overrides the accelerator (default tcg; kvm only where it runs a stock kernel).
set -euo pipefail

skip=77
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="" cache="" timeout_s=100 files=() steps=""
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --steps) steps="$2"; shift 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
[ -n "$work" ] && [ -n "$steps" ] || { echo "run-vm.sh: --work DIR and --steps are required" >&2; exit 1; }
cache="${cache:-$work/cache}"
accel="${KESTREL_VM_ACCEL:-tcg}"
qemu=qemu-system-x86_64

fail() { echo "vm: FAIL: $*" >&2; exit 1; }

# Skip only when qemu itself cannot run; everything after this point is a real failure.
if ! command -v "$qemu" >/dev/null; then
  echo "vm: SKIP: $qemu is not installed (Debian package qemu-system-x86)"; exit $skip
fi
mkdir -p "$work"
if ! echo quit | timeout 20 "$qemu" -machine none -accel "$accel" -nodefaults -display none \
      -monitor stdio >/dev/null 2>"$work/qemu-probe.txt"; then
  echo "vm: SKIP: $qemu cannot start with -accel $accel: $(cat "$work/qemu-probe.txt")"
  exit $skip
fi
for tool in busybox cpio dpkg-deb ldd; do
  command -v "$tool" >/dev/null || fail "$tool is missing (see scripts/lib/deps.sh)"
done
busybox_bin="$(command -v busybox)"
! ldd "$busybox_bin" >/dev/null 2>&1 || fail "$busybox_bin is not static (install busybox-static)"

# --- kernel: the versioned package behind linux-image-cloud-amd64, fetched once into the cache
mkdir -p "$cache" "$work"
kernel_tree="$cache/kernel"
if ! ls "$kernel_tree"/boot/vmlinuz-* >/dev/null 2>&1; then
  package="$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')"
  if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    package="$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')"
  fi
  [ -n "$package" ] || fail "cannot resolve linux-image-cloud-amd64 (apt lists missing?)"
  (cd "$cache" && rm -f ./*.deb && apt-get download -q "$package" >/dev/null 2>"$cache/download.log") \
    || fail "apt-get download $package: $(cat "$cache/download.log")"
  rm -rf "$kernel_tree.tmp"
  dpkg-deb -x "$cache"/"$package"_*.deb "$kernel_tree.tmp"
  mv "$kernel_tree.tmp" "$kernel_tree"
  rm -f "$cache"/*.deb
fi
vmlinuz="$(ls "$kernel_tree"/boot/vmlinuz-* | head -n1)"
modules=()
for name in hid hid-generic uhid; do
  module="$(find "$kernel_tree/lib/modules" -name "$name.ko" | head -n1)"
  [ -n "$module" ] || fail "$name.ko is not in $(basename "$vmlinuz")'s package"
  modules+=("$module")
done

# --- initramfs
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,lib/modules,kestrel/bin}
cp "$busybox_bin" "$root/bin/busybox"
cp "${modules[@]}" "$root/lib/modules/"
cp "$here/guest.sh" "$root/kestrel/guest.sh"
echo "$steps" >"$root/kestrel/steps"
for f in "${files[@]}"; do
  [ -f "$f" ] || fail "missing build output $f"
  cp -L "$f" "$root/kestrel/bin/"
done
# Shared libraries (and the loader) at the paths the binaries were linked against.
for f in "${files[@]}"; do
  ldd "$f" 2>/dev/null | awk '/=> \// {print $3} /^\t\// {print $1}'
done | sort -u | while read -r lib; do
  case "$lib" in "$(dirname "${files[0]}")"/*) continue ;; esac  # our own, already in /kestrel/bin
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
for m in hid hid-generic uhid; do insmod /lib/modules/$m.ko || echo "vm: insmod $m failed"; done
sh /kestrel/guest.sh /dev/ttyS1
poweroff -f
EOF
chmod +x "$root/init" "$root/kestrel/guest.sh"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.gz")

# --- boot
result="$work/result.txt" console="$work/console.txt"
rm -f "$result" "$console"
started=$(date +%s%N)
set +e
timeout "$timeout_s" "$qemu" -accel "$accel" -m 512 -smp 2 -nographic -no-reboot -nodefaults \
  -serial stdio -serial "file:$result" -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet rdinit=/init panic=-1" </dev/null >"$console" 2>&1
qemu_status=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))

# The serial lines arrive with CR LF; the console also carries the firmware's terminal codes.
sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$console" | grep -v '^c*$' || true
echo
echo "---- guest result (second serial port) ----"
[ -f "$result" ] && sed -i 's/\r$//' "$result" && cat "$result"
echo "vm: qemu exit $qemu_status, boot to power-off ${elapsed_ms} ms ($(basename "$vmlinuz"), -accel $accel)"
[ "$qemu_status" -ne 124 ] || fail "the guest did not power off within ${timeout_s} s"
! grep -q '^FAIL' "$result" 2>/dev/null || fail "the guest reported failures"
grep -q '^KESTREL-VM PASS$' "$result" 2>/dev/null || fail "the guest reported no pass"
echo "vm: PASS"
