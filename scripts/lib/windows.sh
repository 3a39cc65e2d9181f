# The Windows build: a second tree cross-built with mingw-w64 (cmake/toolchain-mingw64.cmake)
# whose tests run under wine. Sourced by scripts/test; skipped when the cross compiler or wine
# is missing.

# kestrel_windows_tests <source dir> <jobs>: builds <build-win> from nothing and runs its tests.
kestrel_windows_tests() {
  local source="$1" jobs="$2"
  local build="${KESTREL_WIN_BUILD_DIR:-$source/build-win}"
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
    echo "windows: no mingw-w64 cross compiler or no wine here; the Windows build is skipped"
    return 0
  fi
  rm -rf "$build"
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON \
    -DKESTREL_BUILD_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-mingw64.cmake"

  # One wine prefix for the tree, made before the build runs test programs to list their tests.
  # (A persistent wine server is not used: its services keep CTest's output pipes open.)
  export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  cmake --build "$build" -j "$jobs"
  # The window tests need a display: wine draws on Xvfb.
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build" --output-on-failure -j "$jobs"
}
