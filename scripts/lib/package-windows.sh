# The Windows packages: kestrel-<version>-win64.zip, kestrel-sim-<version>-win64.zip (the
# simulated line: kestrel.exe beside the simulated comm.dll) and kestrel-<version>-win64-setup.exe
# (NSIS, app/win32/installer/), built from a release tree cross-compiled with mingw-w64, and
# their check under wine. Sourced by scripts/package and scripts/test; needs bash, cmake, ninja,
# mingw-w64 and makensis (and wine, Xvfb and xdotool for the check).

kestrel_windows_source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# kestrel_package_windows DIR: builds the release tree (KESTREL_WIN_PACKAGE_BUILD_DIR, default
# windows-release in the build folder, KESTREL_BUILD_DIR or build/, where the normal stage's
# packages and the windows stage's share it) and writes the three packages into DIR. Prints
# their paths.
kestrel_package_windows() {
  local out="${1:?kestrel_package_windows DIR}" source="$kestrel_windows_source"
  local tool
  for tool in x86_64-w64-mingw32-g++-posix makensis cmake; do
    command -v "$tool" >/dev/null || { echo "package-windows: $tool is missing" >&2; return 1; }
  done
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  local build="${KESTREL_WIN_PACKAGE_BUILD_DIR:-${KESTREL_BUILD_DIR:-$source/build}/windows-release}"
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_WERROR=ON \
    -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-mingw64.cmake" >/dev/null || return 1
  cmake --build "$build" -j "${KESTREL_JOBS:-8}" --target kestrel kestrel-cli comm sim_comm || return 1

  local version
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
  [ -n "$version" ] || { echo "package-windows: no project version in $build" >&2; return 1; }
  local name="kestrel-$version-win64" sim_name="kestrel-sim-$version-win64"
  local stage="$build/package/$name" sim_stage="$build/package/$sim_name"
  rm -rf "$build/package"
  mkdir -p "$stage" "$sim_stage"
  cp "$build/bin/kestrel.exe" "$build/bin/kestrel-cli.exe" "$build/bin/comm.dll" "$stage/"
  cp "$build/bin/kestrel.exe" "$build/sim/comm.dll" "$sim_stage/"
  x86_64-w64-mingw32-strip "$stage"/*.exe "$stage"/*.dll "$sim_stage"/*.exe "$sim_stage"/*.dll
  # Text files with Windows line ends, so that Notepad shows them as written: the users' README
  # (not the developers' README.md) and the licence as plain text.
  local text
  for text in "$stage" "$sim_stage"; do
    sed 's/\r*$/\r/' "$source/app/win32/installer/README.txt" > "$text/README.txt"
    kestrel_windows_licence "$source" | sed 's/\r*$/\r/' > "$text/LICENSE.txt"
    sed 's/\r*$/\r/' "$source/station/station-windows.toml.example" > "$text/station.toml.example"
  done

  rm -f "$out/$name.zip" "$out/$sim_name.zip" "$out/$name-setup.exe"
  (cd "$build/package" && cmake -E tar cf "$out/$name.zip" --format=zip "$name" &&
    cmake -E tar cf "$out/$sim_name.zip" --format=zip "$sim_name") || return 1
  kestrel_windows_installer "$stage" "$sim_stage" "$version" "$out/$name-setup.exe" || return 1
  echo "$out/$name.zip"
  echo "$out/$sim_name.zip"
  echo "$out/$name-setup.exe"
}

# kestrel_windows_installer STAGE SIM_STAGE VERSION SETUP: makensis over the two folders.
kestrel_windows_installer() {
  # The installer's own version resource wants four numbers: 1.0 -> 1.0.0.0, 1.0.0 -> 1.0.0.0.
  local numeric="${3%%[!0-9.]*}"
  while [ "$(tr -cd . <<<"$numeric" | wc -c)" -lt 3 ]; do numeric="$numeric.0"; done
  makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$3" -DNUMERIC_VERSION="$numeric" -DSTAGE="$1" \
    -DSIM_STAGE="$2" -DOUTFILE="$4" "$kestrel_windows_source/app/win32/installer/kestrel.nsi"
}

# The licence as plain text: the licence paragraph of debian/copyright, the one statement of it.
kestrel_windows_licence() {
  local copyright="$1/debian/copyright"
  if [ ! -f "$copyright" ]; then
    printf 'Kestrel\r\nCopyright 2026 The Kestrel developers. All rights reserved.\n'
    return 0
  fi
  printf 'Kestrel\n\n'
  sed -n 's/^Copyright: */Copyright /p' "$copyright" | head -n 1
  printf '\n'
  # The stand-alone "License:" paragraph: its continuation lines, " ." as an empty line.
  awk '/^License: / && seen_files { body = 1; next } /^Files:/ { seen_files = 1 }
       body && /^ / { line = substr($0, 2); if (line == ".") line = ""; print line; next }
       body && !/^ / { body = 0 }' "$copyright"
}

# kestrel_package_windows_check DIR: the packages in DIR under wine, in a prefix of its own in
# DIR/.windows-check (wine's menu builder off, so nothing reaches the desktop's menus), on the
# running X display or an Xvfb of its own:
# - each zip holds exactly its files;
# - an older installer (the same files with other bytes, made here) installs silently with the
#   simulated line; the installed kestrel-cli.exe lists the models;
# - with the installed kestrel.exe running, and then with kestrel-cli.exe, the new installer
#   fails silently with exit code 2 and changes nothing (every file's checksum, the registry);
# - closed, the new installer replaces every file (checksums against the packages) and writes
#   its version and EstimatedSize;
# - with the simulated line's kestrel.exe running (its title marked), the silent uninstaller
#   fails the same way; closed, it leaves no file, Start-menu entry or registry entry behind,
#   and keeps %LOCALAPPDATA%\Kestrel.
kestrel_package_windows_check() {
  local dir="${1:?kestrel_package_windows_check DIR}"
  dir="$(cd "$dir" && pwd)" || return 1
  local zip sim_zip setup
  zip="$(ls "$dir"/kestrel-[0-9]*-win64.zip 2>/dev/null | head -n 1)"
  sim_zip="$(ls "$dir"/kestrel-sim-*-win64.zip 2>/dev/null | head -n 1)"
  setup="$(ls "$dir"/kestrel-*-win64-setup.exe 2>/dev/null | head -n 1)"
  [ -f "$zip" ] && [ -f "$sim_zip" ] && [ -f "$setup" ] || { echo "package-windows: no packages in $dir" >&2; return 1; }
  kestrel_windows_zip_holds "$zip" "LICENSE.txt README.txt comm.dll kestrel-cli.exe kestrel.exe station.toml.example " || return 1
  kestrel_windows_zip_holds "$sim_zip" "LICENSE.txt README.txt comm.dll kestrel.exe station.toml.example " || return 1
  command -v wine >/dev/null || { echo "package-windows: no wine here; the installer is not run"; return 0; }

  local work
  work="$dir/.windows-check"
  rm -rf "$work"
  mkdir -p "$work"
  local xvfb=""
  if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb=$!
    local _
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  fi
  (
    set -euo pipefail
    [ -z "$xvfb" ] || export DISPLAY=":$(cat "$work/display")"
    kestrel_windows_check_in_wine "$work" "$zip" "$sim_zip" "$setup"
  )
  local status=$?
  # A program a failed step left running ends with the prefix's server.
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
  [ $status -ne 0 ] || rm -rf "$work"
  return $status
}

# kestrel_windows_zip_holds ZIP "FILES ": the zip's files below its folder, sorted, are FILES.
kestrel_windows_zip_holds() {
  local listed
  listed="$(cmake -E tar tf "$1" | sed 's|^[^/]*/||' | grep -v '^$' | sort | tr '\n' ' ')"
  [ "$listed" = "$2" ] || { echo "package-windows: $(basename "$1") holds: $listed" >&2; return 1; }
}

# The steps of kestrel_package_windows_check under wine, in a subshell with errexit.
kestrel_windows_check_in_wine() {
  local work="$1" zip="$2" sim_zip="$3" setup="$4"
  fail() { echo "package-windows: $*" >&2; exit 1; }
  # The check reads the English entries: wine's UI language follows LANG.
  export LANG=C.UTF-8 LC_ALL= WINEPREFIX="$work/prefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  local drive="$WINEPREFIX/drive_c"
  local installed="$drive/Program Files/Kestrel" menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs"
  local entries=("$menu/Kestrel Update Tool.lnk" "$menu/Kestrel (simulated line).lnk")
  local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrel'
  # The uninstall entry as the registry holds it now (wine writes system.reg only now and then).
  entry() {
    local values
    values="$(wine reg query "$key" 2>/dev/null)" || return 0 # none
    tr -d '\r' <<<"$values"
  }

  # The packages' files, and the same with other bytes for the older version: a PE file still
  # loads with bytes after its end.
  mkdir -p "$work/new" "$work/old"
  (cd "$work/new" && cmake -E tar xf "$zip" && cmake -E tar xf "$sim_zip")
  local main sim
  main="$(cd "$work/new" && ls -d kestrel-[0-9]*)" sim="$(cd "$work/new" && ls -d kestrel-sim-*)"
  cp -r "$work/new/." "$work/old/"
  local file
  for file in "$work/old"/*/*; do printf 'older build\r\n' >> "$file"; done
  kestrel_windows_installer "$work/old/$main" "$work/old/$sim" 0.9 "$work/old-setup.exe" >/dev/null

  # The checksums of every file installed, and of what the packages hold, as the same list.
  installed_sums() {
    (cd "$installed" && find . -type f ! -name uninstall.exe -print0 | xargs -0 sha256sum) | LC_ALL=C sort -k2
  }
  package_sums() {
    { (cd "$1/$main" && sha256sum -- * | sed 's|  |  ./|')
      (cd "$1/$sim" && sha256sum comm.dll kestrel.exe | sed 's|  |  ./Simulated line/|'); } | LC_ALL=C sort -k2
  }
  the_state() { installed_sums; (cd "$installed" && sha256sum uninstall.exe); entry; }
  # start PROGRAM TITLE: runs an installed program and waits until its window shows.
  start() {
    wine "$1" >/dev/null 2>&1 &
    running=$!
    local _
    for _ in $(seq 600); do
      xdotool search --name "^$(sed 's/[()]/\\&/g' <<<"$2")\$" >/dev/null 2>&1 && return 0
      kill -0 "$running" 2>/dev/null || fail "$1 ended before its window showed"
      sleep 0.1
    done
    fail "no window \"$2\" within a minute"
  }
  # close: asks the running program to close, as the close box does, and waits for its end.
  close() {
    wine taskkill /im kestrel.exe >/dev/null 2>&1 || true
    local _
    for _ in $(seq 600); do kill -0 "$running" 2>/dev/null || { wait "$running" || true; return 0; }; sleep 0.1; done
    fail "the program did not close within a minute"
  }

  wine "$work/old-setup.exe" /S /SIMULATED || fail "the older installer failed"
  wineserver -w
  [ "$(installed_sums)" = "$(package_sums "$work/old")" ] || fail "the older version is not what was installed"
  for file in "${entries[@]}"; do [ -f "$file" ] || fail "no Start-menu entry $(basename "$file")"; done
  entry | grep -q UninstallString || fail "no Add/Remove Programs entry"
  [ -n "$(wine 'C:\Program Files\Kestrel\kestrel-cli.exe' --list-models)" ] ||
    fail "the installed kestrel-cli.exe --list-models printed nothing"

  start 'C:\Program Files\Kestrel\kestrel.exe' "Kestrel Update Tool"
  local before code=0
  before="$(the_state)"
  wine "$setup" /S || code=$?
  [ "$code" = 2 ] || fail "the upgrade with kestrel.exe running exited with $code, not 2"
  [ "$(the_state)" = "$before" ] || fail "the upgrade that was refused changed the installation"
  close
  # kestrel-cli.exe too, once it has started (its first lines are out).
  wine 'C:\Program Files\Kestrel\kestrel-cli.exe' --timeout 120 >"$work/cli.out" 2>&1 &
  running=$!
  local _
  for _ in $(seq 600); do [ -s "$work/cli.out" ] && break; sleep 0.1; done
  [ -s "$work/cli.out" ] || fail "kestrel-cli.exe printed nothing within a minute"
  code=0
  wine "$setup" /S || code=$?
  [ "$code" = 2 ] || fail "the upgrade with kestrel-cli.exe running exited with $code, not 2"
  [ "$(the_state)" = "$before" ] || fail "the upgrade that was refused changed the installation"
  kill "$running"
  wait "$running" || true
  wine "$setup" /S || fail "the upgrade failed"
  wineserver -w
  [ "$(installed_sums)" = "$(package_sums "$work/new")" ] || fail "the upgrade left a file of the older version"
  local version="${main#kestrel-}" size
  version="${version%-win64}"
  entry | grep -q "DisplayVersion *REG_SZ *$version\$" || fail "the uninstall entry does not carry version $version"
  size="$(entry | sed -n 's/.*EstimatedSize *REG_DWORD *//p')"
  [ -n "$size" ] && [ $((size)) -gt 1000 ] && [ $((size)) -lt 100000 ] ||
    fail "the uninstall entry's EstimatedSize is not the installation's size in KiB: '$size'"

  start 'C:\Program Files\Kestrel\Simulated line\kestrel.exe' "Kestrel Update Tool (simulated line)"
  before="$(the_state)"
  code=0
  # Run as uninstall.exe /S, the uninstaller starts a copy of itself from %TEMP% and exits 0 at
  # once; with _?= it runs in place and its exit code is its own. Through a batch file, since
  # wine would put the argument with its space in quotes, where _?= is not seen.
  printf '@"C:\\Program Files\\Kestrel\\uninstall.exe" /S _?=C:\\Program Files\\Kestrel\r\n@exit /b %%errorlevel%%\r\n' \
    > "$work/uninstall-in-place.bat"
  wine cmd /c "$(winepath -w "$work/uninstall-in-place.bat" 2>/dev/null)" || code=$?
  [ "$code" = 2 ] || fail "the uninstaller with the simulated line running exited with $code, not 2"
  [ "$(the_state)" = "$before" ] || fail "the uninstaller that was refused changed the installation"
  close
  wine 'C:\Program Files\Kestrel\uninstall.exe' /S || fail "the uninstaller failed"
  wineserver -w
  if [ -d "$installed" ]; then
    fail "left after uninstalling: $(cd "$installed" && find . -mindepth 1 | tr '\n' ' ')"
  fi
  for file in "${entries[@]}"; do [ ! -e "$file" ] || fail "the Start-menu entry $(basename "$file") is left"; done
  [ -z "$(entry)" ] || fail "the Add/Remove Programs entry is left"
  local kept=("$drive"/users/*/AppData/Local/Kestrel)
  [ -d "${kept[0]}" ] || fail "the silent uninstall took %LOCALAPPDATA%\\Kestrel"
  echo "package-windows: $(basename "$setup") installs, upgrades and uninstalls cleanly, and refuses while Kestrel runs"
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
