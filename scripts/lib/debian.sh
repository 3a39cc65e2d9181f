# The Debian packages, built and checked as a line PC gets them. Sourced by scripts/test.

# kestrel_debian_check <source dir>: builds the packages with scripts/package into
# <build>/packages, runs lintian (an error fails), installs both with apt-get (root, or sudo),
# runs the installed programs, then purges the packages and checks that none of their files
# is left behind.
kestrel_debian_check() (
  set -euo pipefail
  local source="$1"
  local dir="${KESTREL_BUILD_DIR:-$source/build}/packages"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  local stage_start=$SECONDS
  fail() { echo "debian: $*" >&2; exit 1; }

  "$source/scripts/package" "$dir"
  cd "$dir"
  local debs=(./kestrel_*_amd64.deb ./kestrel-sim_*_amd64.deb)
  [ ${#debs[@]} -eq 2 ] && [ -f "${debs[0]}" ] && [ -f "${debs[1]}" ] || fail "scripts/package left no packages"
  local version
  version="$(dpkg-deb -f "${debs[0]}" Version)"

  local scratch before paths report scripts out
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  before="$scratch/folders-before"
  paths="$scratch/paths"
  report="$scratch/sim-report"
  scripts="$scratch/scripts"
  mkdir "$scripts"
  # The installed programs keep their record in a store of this check's own, not root's.
  export XDG_STATE_HOME="$scratch/state" XDG_CONFIG_HOME="$scratch/config"

  [ "$(sed -n 's/^Distribution: //p' ./kestrel_"${version}"_amd64.changes)" = bookworm ] ||
    fail "the .changes does not name bookworm, the Debian release the packages are built for"
  dpkg-deb -f "${debs[0]}" Suggests | grep -qw kestrel-sim || fail "kestrel does not suggest kestrel-sim"

  echo "debian: lintian"
  lintian --display-info --fail-on error ./kestrel_"${version}"_amd64.changes

  # The maintainer scripts as shipped, where udev runs: a udev control socket and a udevadm
  # that logs its arguments stand in for udev, in a private mount namespace with its own /run.
  # Installed, the scripts must have udev reload its rules and apply them to the hidraw devices
  # plugged in; a failing udevadm or no udev at all must change nothing and fail nothing.
  dpkg-deb -e "${debs[0]}" "$scripts/control"
  cat >"$scripts/udevadm" <<'UDEVADM'
#!/bin/sh
echo "$*" >>"$KESTREL_UDEVADM_LOG"
exit "$KESTREL_UDEVADM_EXIT"
UDEVADM
  chmod +x "$scripts/udevadm"
  if unshare -m --propagation private true 2>/dev/null; then
    local reload="control --timeout=10 --reload-rules" trigger="trigger --subsystem-match=hidraw --action=change"
    local case_ script action socket udevadm_exit expected
    for case_ in "postinst configure socket 0 $reload;$trigger" "postinst configure socket 1 $reload" \
      "postinst configure none 0 " "postrm remove socket 0 $reload" "postrm remove socket 1 $reload" \
      "postrm purge socket 0 "; do
      read -r script action socket udevadm_exit expected <<<"$case_"
      : >"$scripts/log"
      KESTREL_UDEVADM_LOG="$scripts/log" KESTREL_UDEVADM_EXIT="$udevadm_exit" PATH="$scripts:$PATH" \
        unshare -m --propagation private sh -ec '
          mount -t tmpfs kestrel-udev /run
          if [ "$1" = socket ]; then
            mkdir /run/udev
            perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Local => q{/run/udev/control}, Listen => 1) or die"
          fi
          sh "$2" "$3"' sh "$socket" "$scripts/control/$script" "$action" ||
        fail "$script $action failed (udev control socket: $socket, udevadm exit code $udevadm_exit)"
      [ "$(paste -sd ';' "$scripts/log")" = "$expected" ] ||
        fail "$script $action with socket $socket, udevadm exit $udevadm_exit ran udevadm: $(cat "$scripts/log")"
    done
  else
    echo "debian: no private mount namespace here; the maintainer scripts' udev branch is not run"
  fi

  # A clean start: what a previous run left installed goes first.
  # Another apt or dpkg run may hold the lock for a while: apt waits for it.
  apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=600 "$@"; }
  installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -q "ok installed"; }
  if installed kestrel || installed kestrel-sim; then apt_get purge kestrel kestrel-sim; fi

  # Which of the packages' folders exist before: those are not the packages' to remove.
  for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||' | grep -v '^$'; done |
    sort -u >"$paths"
  while IFS= read -r path; do
    if [ -d "$path" ]; then echo "$path"; fi
  done <"$paths" >"$before"

  echo "debian: apt-get install ${debs[*]}"
  apt_get install "${debs[@]}" || fail "apt-get install failed"

  # The station's README (compressed, as policy has it for its size), not the developer's,
  # whose pictures are not installed.
  local readme
  readme="$(zcat /usr/share/doc/kestrel/README.gz)" || fail "no /usr/share/doc/kestrel/README.gz"
  grep -q '^Kestrel 升级工具' <<<"$readme" && grep -q '^The simulated line' <<<"$readme" ||
    fail "/usr/share/doc/kestrel/README is not the station's README in Chinese and English"
  ! ls /usr/share/doc/kestrel/README.md* >/dev/null 2>&1 || fail "the developer README is installed"

  local desktop_issues
  desktop_issues="$(desktop-file-validate /usr/share/applications/org.kestrel.kestrel.desktop 2>&1)" &&
    [ -z "$desktop_issues" ] || fail "desktop-file-validate: $desktop_issues"
  appstreamcli validate --no-net /usr/share/metainfo/org.kestrel.kestrel.metainfo.xml ||
    fail "appstreamcli validate found issues"
  for size in 48 128 256; do
    [ "$(identify -format '%wx%h' "/usr/share/icons/hicolor/${size}x${size}/apps/kestrel.png")" = "${size}x${size}" ] ||
      fail "the ${size}x${size} icon has another size"
  done
  [ "$(/usr/bin/kestrel-cli --version)" = "kestrel-cli $version" ] || fail "kestrel-cli --version is not $version"
  [ "$(/usr/bin/kestrel-imagepack --version)" = "kestrel-imagepack $version" ] || fail "kestrel-imagepack --version is not $version"
  # The English catalogue, installed where the programs look for it from /usr/bin.
  [ -f /usr/share/locale/en/LC_MESSAGES/kestrel.mo ] || fail "the English catalogue is not installed"
  /usr/bin/kestrel-cli --lang en --help 2>&1 | grep -qF '"comm.dll not found"' ||
    fail "kestrel-cli --lang en does not find the installed English catalogue"
  local models
  models="$(/usr/bin/kestrel-cli --list-models)" || fail "kestrel-cli --list-models failed"
  grep -q $'^0\t' <<<"$models" || fail "kestrel-cli --list-models shows no model row 0: $models"

  # Two simulated scanners updated through the installed programs; the simulated line reports
  # what each scanner holds once the library is unloaded.
  out="$(KESTREL_SIM_PROFILE=instant KESTREL_SIM_REPORT="$report" \
    timeout 300 /usr/bin/kestrel-simulated kestrel-cli --devices 2 --json)" || fail "kestrel-simulated kestrel-cli --devices 2 failed"
  [ "$(tail -n 1 <<<"$out")" = '{"event":"end","count":2,"reason":"devices"}' ] ||
    fail "kestrel-simulated kestrel-cli did not end with two devices: $(tail -n 1 <<<"$out")"
  for n in 1 2; do
    grep -E "^scanner $n .*finished=yes.* verified=yes" "$report" >/dev/null ||
      fail "simulated scanner $n does not hold the catalogue's firmware and page: $(cat "$report")"
  done

  # The installed kestrel-report reads what the installed kestrel-cli recorded, and the
  # shipped example station file is one kestrel-cli takes as it is.
  local summary
  summary="$(/usr/bin/kestrel-report --format csv)" || fail "kestrel-report could not read the station's store"
  [ "$(tail -n +2 <<<"$summary" | awk -F, '{ n += $5 } END { print n }')" = 2 ] ||
    fail "kestrel-report does not find the two counted devices: $summary"
  [ -f /usr/share/doc/kestrel/station.toml.example ] || fail "no /usr/share/doc/kestrel/station.toml.example"
  KESTREL_SIM_PROFILE=instant timeout 120 /usr/bin/kestrel-simulated kestrel-cli --devices 1 --no-store \
    --station-config /usr/share/doc/kestrel/station.toml.example >/dev/null ||
    fail "kestrel-cli does not take the shipped example station file"

  # The window on the simulated line, under Xvfb: it shows up with its title and closes on Esc.
  # shellcheck disable=SC2016
  timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -euc '
    /usr/bin/kestrel-simulated kestrel & pid=$!
    # The condition itself, with a deadline: a visible window with the whole title (one seen
    # before its final title, or another window of the program, is not it).
    window="" deadline=$((SECONDS + 60))
    while [ -z "$window" ] && [ $SECONDS -lt $deadline ] && kill -0 $pid 2>/dev/null; do
      for id in $(xdotool search --onlyvisible --name "^Kestrel" 2>/dev/null); do
        case "$(xdotool getwindowname "$id" 2>/dev/null)" in "Kestrel升级工具" | "Kestrel Update Tool") window=$id ;; esac
      done
      [ -n "$window" ] || sleep 0.2
    done
    [ -n "$window" ] || { echo "debian: no window titled Kestrel升级工具" >&2; kill $pid; exit 1; }
    xdotool windowfocus --sync "$window" key Escape
    wait $pid' || fail "kestrel-simulated kestrel did not show the window or did not close"

  # Without the simulator and without scanners kestrel-cli finds the installed libcomm.so (exit
  # code 3 otherwise) and waits until its time-out: exit code 1.
  local code=0
  out="$(env -u LD_LIBRARY_PATH /usr/bin/kestrel-cli --timeout 2 --json)" || code=$?
  [ $code -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = '{"event":"end","count":0,"reason":"timeout"}' ] ||
    fail "kestrel-cli without scanners ended with exit code $code: $(tail -n 1 <<<"$out")"

  echo "debian: apt-get purge"
  apt_get purge kestrel kestrel-sim || fail "apt-get purge failed"
  ! installed kestrel && ! installed kestrel-sim || fail "the packages are still installed"
  local left=()
  while IFS= read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      grep -qxF "$path" "$before" || left+=("$path")
    fi
  done <"$paths"
  [ ${#left[@]} -eq 0 ] || fail "purge left behind: ${left[*]}"
  echo "debian: packages $version built, installed, run and purged in $((SECONDS - stage_start)) s"
)

# kestrel_debian_chroot_check <source dir> <work dir>: the packages built as Debian builds them,
# from the source package in a minimal Debian 12 chroot that holds build-essential and the
# declared Build-Depends only (so a missing one fails the build), as an unprivileged user and
# without network; then piuparts installs and purges the result in a clean chroot and finds
# nothing left. Both chroots start from one minbase tarball made with mmdebstrap from the
# machine's own Debian sources. Root only (chroot, mounts).
kestrel_debian_chroot_check() (
  set -euo pipefail
  local source="$1" work="$2"
  local start=$SECONDS
  fail() { echo "chroot: $*" >&2; exit 1; }
  [ "$(id -u)" -eq 0 ] || fail "needs root (chroot and mounts)"
  rm -rf "$work"
  mkdir -p "$work/source" "$work/packages"
  local base="$work/bookworm-minbase.tar.gz" root="$work/root" log="$work/build.log"

  # The machine's Debian sources for bookworm (its suite, -updates, -security), not other
  # vendors' lists, whose keys the chroot lacks.
  local sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && grep -Eq '^[^#]*(^|[[:space:]])bookworm([[:space:]]|$)' "$file" && sources+=("$file")
  done
  [ ${#sources[@]} -gt 0 ] || fail "no bookworm entry in the machine's apt sources"
  echo "chroot: base chroot from ${sources[*]}"
  mmdebstrap --quiet --variant=minbase bookworm "$base" "${sources[@]}" || fail "mmdebstrap failed"
  echo "chroot: base chroot made in $((SECONDS - start)) s"

  "$source/scripts/package" --source "$work/source" >/dev/null
  local dsc
  dsc="$(basename "$(ls "$work"/source/kestrel_*.dsc)")"

  local phase=$SECONDS
  echo "chroot: building ${dsc%.dsc} (log: $log)"
  mkdir "$root"
  tar -xzf "$base" -C "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir "$root/build"
  cp "$work"/source/* "$root/build/"
  # In a mount namespace of its own, so the mounts go with it whatever happens.
  if ! unshare --mount --propagation private --fork sh -ec '
      root="$1"; dsc="$2"; jobs="$3"
      mount -t proc proc "$root/proc"
      mount --rbind /dev "$root/dev"
      chroot "$root" sh -ec "
        export DEBIAN_FRONTEND=noninteractive
        # A throw-away chroot: no fsync per file, no manual-page index.
        echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/kestrel-unsafe-io
        echo man-db man-db/auto-update boolean false | debconf-set-selections
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends build-essential
        apt-get build-dep -y -qq --no-install-recommends /build/$dsc
        echo \"chroot: build-essential and the Build-Depends installed\" >&3
        useradd --home-dir /build builder
        chown -R builder: /build
        cd /build
        unshare --net runuser -u builder -- sh -ec \"
          dpkg-source -x $dsc kestrel
          cd kestrel
          dpkg-buildpackage -b --no-sign -j$jobs\"
      "' sh "$root" "$dsc" "${KESTREL_JOBS:-$(nproc)}" 3> >(while read -r line; do echo "$line after $((SECONDS - phase)) s"; done) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "the build in the chroot failed; the whole log is $log"
  fi
  cp "$root"/build/*.deb "$root"/build/*.changes "$root"/build/*.buildinfo "$work/packages/"
  rm -rf "$root"
  echo "chroot: built in $((SECONDS - phase)) s: $(cd "$work/packages" && echo *.deb)"
  phase=$SECONDS

  local debs
  debs=("$work"/packages/kestrel_*_amd64.deb "$work"/packages/kestrel-sim_*_amd64.deb)
  echo "chroot: piuparts ${debs[*]##*/}"
  # GTK pulls in systemd (its settings backend dconf wants a session bus: dbus-user-session,
  # libpam-systemd), and systemd's postinst runs systemd-tmpfiles, which creates /root/.ssh
  # (provision.conf), the DynamicUser= folders and those of coredump and pstore, and purging
  # systemd leaves them. They are systemd's, never the packages'.
  local systemd_leftovers=(/root/.ssh/ /var/cache/private/ /var/lib/private/ /var/log/private/
    /var/lib/systemd/coredump/ /var/lib/systemd/pstore/)
  piuparts --basetgz="$base" --keep-sources-list --distribution=bookworm \
    "${systemd_leftovers[@]/#/--ignore=}" "${debs[@]}" >"$work/piuparts.log" 2>&1 || {
    grep -E 'ERROR|not owned|owned by' "$work/piuparts.log" | tail -n 60 >&2
    fail "piuparts failed; the whole log is $work/piuparts.log"
  }
  rm -f "$base"
  echo "chroot: piuparts passed in $((SECONDS - phase)) s"
  echo "chroot: built, installed and purged cleanly in $((SECONDS - start)) s"
)
