# The Windows packages: kestrel-<version>-win64.zip and kestrel-<version>-win64-setup.exe (NSIS),
# built from a release tree cross-compiled with mingw-w64, and their check under wine.
# Sourced by scripts/package and scripts/test; needs bash, cmake, ninja, mingw-w64 and makensis
# (and wine for the check).

kestrel_windows_source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# kestrel_package_windows DIR: builds the release tree (KESTREL_WIN_PACKAGE_BUILD_DIR, default
# build-win-release) and writes both packages into DIR. Prints the packages' paths.
kestrel_package_windows() {
  local out="${1:?kestrel_package_windows DIR}" source="$kestrel_windows_source"
  local build="${KESTREL_WIN_PACKAGE_BUILD_DIR:-$source/build-win-release}"
  local tool
  for tool in x86_64-w64-mingw32-g++-posix makensis cmake; do
    command -v "$tool" >/dev/null || { echo "package-windows: $tool is missing" >&2; return 1; }
  done
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_WERROR=ON \
    -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-mingw64.cmake" >/dev/null || return 1
  cmake --build "$build" -j "${KESTREL_JOBS:-8}" --target kestrel kestrel-cli comm || return 1

  local version
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
  [ -n "$version" ] || { echo "package-windows: no project version in $build" >&2; return 1; }
  local name="kestrel-$version-win64"
  local stage="$build/package/$name"
  rm -rf "$build/package"
  mkdir -p "$stage"
  cp "$build/bin/kestrel.exe" "$build/bin/kestrel-cli.exe" "$build/bin/comm.dll" "$stage/"
  x86_64-w64-mingw32-strip "$stage"/*.exe "$stage"/*.dll
  # Text files with Windows line ends, so that Notepad shows them as written.
  sed 's/\r*$/\r/' "$source/README.md" > "$stage/README.txt"
  kestrel_windows_licence "$source" | sed 's/\r*$/\r/' > "$stage/LICENSE.txt"

  # The installer's own version resource wants four numbers: 1.0 -> 1.0.0.0, 1.0.0 -> 1.0.0.0.
  local numeric="${version%%[!0-9.]*}"
  while [ "$(tr -cd . <<<"$numeric" | wc -c)" -lt 3 ]; do numeric="$numeric.0"; done

  rm -f "$out/$name.zip" "$out/$name-setup.exe"
  (cd "$build/package" && cmake -E tar cf "$out/$name.zip" --format=zip "$name") || return 1
  makensis -V2 -DVERSION="$version" -DNUMERIC_VERSION="$numeric" -DSTAGE="$stage" -DOUTFILE="$out/$name-setup.exe" \
    "$source/app/win32/installer/kestrel.nsi" || return 1
  echo "$out/$name.zip"
  echo "$out/$name-setup.exe"
}

# The licence text shipped with the programs: the tree's own licence file when it has one.
kestrel_windows_licence() {
  local source="$1" file
  for file in LICENSE LICENSE.txt LICENSE.md COPYING debian/copyright; do
    if [ -f "$source/$file" ]; then
      cat "$source/$file"
      return 0
    fi
  done
  printf 'Kestrel\nCopyright (C) 2016. All rights reserved.\n'
}

# kestrel_package_windows_check DIR: the packages in DIR under wine, in a prefix of their own:
# the zip holds exactly the five files; the installer installs silently into Program Files,
# with its Start-menu entry and its Add/Remove Programs entry; the installed kestrel-cli.exe
# lists the models; the silent uninstaller leaves no file, no folder and no entry behind.
kestrel_package_windows_check() {
  local dir="${1:?kestrel_package_windows_check DIR}"
  local zip setup
  zip="$(ls "$dir"/kestrel-*-win64.zip 2>/dev/null | head -n 1)"
  setup="$(ls "$dir"/kestrel-*-win64-setup.exe 2>/dev/null | head -n 1)"
  [ -f "$zip" ] && [ -f "$setup" ] || { echo "package-windows: no packages in $dir" >&2; return 1; }
  local listed expected
  listed="$(cmake -E tar tf "$zip" | sed 's|^[^/]*/||' | grep -v '^$' | sort | tr '\n' ' ')"
  expected="LICENSE.txt README.txt comm.dll kestrel-cli.exe kestrel.exe "
  [ "$listed" = "$expected" ] || { echo "package-windows: the zip holds: $listed" >&2; return 1; }
  command -v wine >/dev/null || { echo "package-windows: no wine here; the installer is not run"; return 0; }

  local work
  work="$(mktemp -d)"
  (
    set -e
    export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    local installed="$WINEPREFIX/drive_c/Program Files/Kestrel"
    local shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrel.lnk"
    wine "$setup" /S
    wineserver -w
    for file in kestrel.exe kestrel-cli.exe comm.dll README.txt LICENSE.txt uninstall.exe; do
      [ -f "$installed/$file" ] || { echo "package-windows: $file was not installed" >&2; exit 1; }
    done
    [ -f "$shortcut" ] || { echo "package-windows: no Start-menu entry" >&2; exit 1; }
    grep -q 'CurrentVersion\\\\Uninstall\\\\Kestrel\]' "$WINEPREFIX/system.reg" ||
      { echo "package-windows: no Add/Remove Programs entry" >&2; exit 1; }
    local models
    models="$(wine 'C:\Program Files\Kestrel\kestrel-cli.exe' --list-models)" ||
      { echo "package-windows: the installed kestrel-cli.exe --list-models failed" >&2; exit 1; }
    [ -n "$models" ] || { echo "package-windows: --list-models printed nothing" >&2; exit 1; }
    wine 'C:\Program Files\Kestrel\uninstall.exe' /S
    wineserver -w
    if [ -d "$installed" ] && [ -n "$(ls -A "$installed")" ]; then
      echo "package-windows: left after uninstalling: $(ls -A "$installed")" >&2
      exit 1
    fi
    [ ! -e "$shortcut" ] || { echo "package-windows: the Start-menu entry is left" >&2; exit 1; }
    ! grep -q 'CurrentVersion\\\\Uninstall\\\\Kestrel\]' "$WINEPREFIX/system.reg" ||
      { echo "package-windows: the Add/Remove Programs entry is left" >&2; exit 1; }
    echo "package-windows: $(basename "$setup") installs, runs and uninstalls cleanly"
  )
  local status=$?
  rm -rf "$work"
  return $status
}

# kestrel_package_windows_test DIR: the Windows stage's package check in one call: builds both
# packages into DIR and checks them; skipped when the cross compiler or makensis is missing.
kestrel_package_windows_test() {
  local dir="${1:?kestrel_package_windows_test DIR}"
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v makensis >/dev/null; then
    echo "package-windows: no mingw-w64 cross compiler or no makensis here; the Windows packages are skipped"
    return 0
  fi
  kestrel_package_windows "$dir" && kestrel_package_windows_check "$dir"
}
