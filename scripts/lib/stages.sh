# The stages of scripts/test, one shell function each (kestrel_stage_<name>). Every stage builds
# its tree from nothing with the configure preset of its name in CMakePresets.json and runs the
# test preset of that name; a further step of a stage is one more line in its function.
# scripts/test sets KESTREL_SOURCE (the source tree) and KESTREL_JOBS.

kestrel_stages=(normal chroot windows lab asan tsan fuzz)

# kestrel_tree <stage>: the stage's build folder, as its preset names it; with KESTREL_BUILD_DIR
# set, the trees go there and beside it instead.
kestrel_tree() {
  local base="${KESTREL_BUILD_DIR:-$KESTREL_SOURCE/build}"
  case "$1" in
    normal) echo "$base" ;;
    windows) echo "${KESTREL_WIN_BUILD_DIR:-$base-win}" ;;
    *) echo "$base-$1" ;;
  esac
}

# kestrel_configure <stage> [cmake arguments]: a fresh tree from the stage's preset.
kestrel_configure() {
  local stage="$1" tree
  shift
  tree="$(kestrel_tree "$stage")"
  rm -rf "$tree"
  cmake --preset "$stage" -S "$KESTREL_SOURCE" -B "$tree" "$@"
}

# kestrel_build <stage> [cmake --build arguments]
kestrel_build() {
  local stage="$1"
  shift
  cmake --build "$(kestrel_tree "$stage")" -j "$KESTREL_JOBS" "$@"
}

# kestrel_test <stage> [ctest arguments]: the stage's test preset in its tree.
kestrel_test() {
  local stage="$1"
  shift
  ctest --preset "$stage" --test-dir "$(kestrel_tree "$stage")" -j "$KESTREL_JOBS" ${KESTREL_CTEST_ARGS:-} "$@"
}

# The virtual X display's server options. -noreset: by default Xvfb resets itself whenever its
# last client leaves, and a program that connects during that reset fails to open the display
# ("Unable to initialize GTK+"), as one started right after a test's last xdotool call can.
kestrel_xvfb_options="-screen 0 1280x1024x24 -noreset"

# kestrel_test_on_display <stage> [ctest arguments]: as kestrel_test, on a virtual X display for
# the window's tests.
kestrel_test_on_display() {
  local stage="$1"
  shift
  QT_QPA_PLATFORM=offscreen xvfb-run -a -s "$kestrel_xvfb_options" \
    ctest --preset "$stage" --test-dir "$(kestrel_tree "$stage")" -j "$KESTREL_JOBS" ${KESTREL_CTEST_ARGS:-} "$@"
}

# Each stage is its preparation (kestrel_prepare_<name>: the fresh tree, built) and its checks
# (kestrel_check_<name>: the tests and what follows them); kestrel_stage_<name> runs both, and
# scripts/test --repeat runs the checks again on the same tree. KESTREL_CTEST_ARGS adds
# arguments to every ctest run.

# The format check, the whole suite, then the Debian packages.
kestrel_prepare_normal() {
  kestrel_check_format "$KESTREL_SOURCE" # clang-format would change no tracked source
  kestrel_configure normal
  kestrel_build normal
}
kestrel_check_normal() {
  kestrel_test_on_display normal
  kestrel_debian_check "$KESTREL_SOURCE" # the Debian packages, built, installed, run and purged
}

# The Debian packages built as Debian builds them: from the source package in a clean Debian 12
# chroot holding only their Build-Depends, then install and purge checked by piuparts
# (scripts/lib/debian.sh). Needs root, as CI has it. The build is the check: nothing to prepare.
kestrel_prepare_chroot() { :; }
kestrel_check_chroot() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "chroot: not root; the clean-chroot build is skipped"
    return 0
  fi
  kestrel_debian_chroot_check "$KESTREL_SOURCE" "$(kestrel_tree chroot)"
}

# The same core, comm.dll and kestrel-cli.exe built for Windows and tested under wine, with one
# wine server for the build and one for the tests (scripts/lib/windows.sh). The window tests
# need a display, and so do wine's services, which start with the server, and the build runs
# the test programs to list their tests: both run inside an Xvfb. A test program that wine
# ended before it wrote anything is started once more (cmake/wine-run.sh); the summary line
# counts those restarts.
kestrel_prepare_windows() {
  kestrel_windows_available || return 0
  kestrel_configure windows
  kestrel_windows_on_display kestrel_build windows
}
kestrel_check_windows() {
  kestrel_windows_available || return 0
  local restarts
  restarts="$(kestrel_tree windows)/wine-restarts.log"
  kestrel_windows_on_display kestrel_test windows
  echo "windows: $( [ -f "$restarts" ] && wc -l <"$restarts" || echo 0) test program start(s) that wine ended before the program wrote anything, started again (${restarts})"
  kestrel_package_windows_test "$(kestrel_tree windows)/packages" # the Windows packages, built and tested
}

# kestrel_windows_on_display <command...>: the command inside an Xvfb with one wine server.
kestrel_windows_on_display() {
  xvfb-run -a -s "$kestrel_xvfb_options" bash -c 'set -euo pipefail
    source "$KESTREL_SOURCE/scripts/lib/windows.sh"
    source "$KESTREL_SOURCE/scripts/lib/stages.sh"
    trap kestrel_wine_stop EXIT
    kestrel_wine_start "$(kestrel_tree windows)"
    "$@"' kestrel-windows "$@"
}

# The model table with its lab rows, running the lab tests and those of the modules that read the
# model table. Left out (by the test preset): the checks of the shipped one-row window, which the
# lab rows change on purpose.
kestrel_prepare_lab() {
  kestrel_configure lab
  kestrel_build lab
}
kestrel_check_lab() { kestrel_test_on_display lab; }

# The whole suite again under ASan+UBSan and under TSan, in Debug trees without the window (wx is
# not built with the sanitizers) and without the benchmarks. The VM, Windows and fuzz tests have
# their own stages.
kestrel_prepare_asan() {
  kestrel_configure asan
  kestrel_build asan
}
kestrel_check_asan() { kestrel_test asan; }

kestrel_prepare_tsan() {
  kestrel_configure tsan
  kestrel_build tsan
}
kestrel_check_tsan() { kestrel_test tsan; }

# clang with libFuzzer, ASan and UBSan; each fuzzer runs from its corpus in fuzz/corpus/ for
# KESTREL_FUZZ_SECONDS (default 60) and must find nothing; then the line coverage of the session
# files by their corpora is printed.
kestrel_prepare_fuzz() {
  kestrel_configure fuzz -DKESTREL_FUZZ_SECONDS="${KESTREL_FUZZ_SECONDS:-60}"
  kestrel_build fuzz --target fuzzers
}
kestrel_check_fuzz() {
  kestrel_test fuzz
  fuzz_coverage "$(kestrel_tree fuzz)-coverage" "$KESTREL_JOBS" # the session files' line coverage
}

for kestrel_stage_name in "${kestrel_stages[@]}"; do
  # In sequence, not joined by &&: errexit does not hold inside the left side of an && list.
  eval "kestrel_stage_${kestrel_stage_name}() { kestrel_prepare_${kestrel_stage_name}; kestrel_check_${kestrel_stage_name}; }"
done
unset kestrel_stage_name
