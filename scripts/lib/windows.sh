# The Windows build: a tree cross-built with mingw-w64 (preset windows, cmake/toolchain-mingw64.cmake)
# whose tests run under wine. Sourced by scripts/test; the stage is skipped when the cross compiler
# or wine is missing.

# kestrel_windows_available: true when the cross compiler and wine are here; says so when not.
kestrel_windows_available() {
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
    echo "windows: no mingw-w64 cross compiler or no wine here; the Windows build is skipped"
    return 1
  fi
}

# kestrel_wine_start <tree>: makes the tree's wine prefix (the one its test programs run in, see the
# toolchain file) and keeps one wine server running in it until kestrel_wine_stop.
#
# Left to themselves, the first programs of a run each start a server, and the server stops a few
# seconds after its last program ends, so under ctest -j programs keep starting while a server is
# starting up or shutting down, and now and then one of them fails before its test runs. The
# server started here is persistent, and wine's own services are started in it once, before any
# test program; both have their output on /dev/null, so neither holds Ninja's or CTest's pipes
# open (which a server started by a test program would, keeping that test "running").
kestrel_wine_start() {
  export WINEPREFIX="$1/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
  mkdir -p "$1"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w || true
  wineserver -p </dev/null >/dev/null 2>&1
  kestrel_wine_server="$WINEPREFIX"
  wine cmd /c exit </dev/null >/dev/null 2>&1 || { echo "windows: wine cannot run a program" >&2; return 1; }
}

# kestrel_wine_stop: ends the server kestrel_wine_start left running, with its services.
kestrel_wine_stop() {
  [ -n "${kestrel_wine_server:-}" ] || return 0
  WINEPREFIX="$kestrel_wine_server" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$kestrel_wine_server" wineserver -w || true
  kestrel_wine_server=""
}
