# Debian packages Kestrel needs; installs only what is missing, as root or with sudo.
kestrel_packages=(cmake ninja-build g++ pkg-config libwxgtk3.2-dev libgtk-3-dev libudev-dev libgtest-dev libgmock-dev
  googletest libbenchmark-dev xvfb xauth xdotool fonts-wqy-microhei imagemagick gettext
  qemu-system-x86 busybox-static cpio kmod
  clang libclang-rt-14-dev clang-format-14 llvm-14
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine64 wine fonts-wine nsis locales
  debhelper dpkg-dev lintian librsvg2-bin desktop-file-utils appstream mmdebstrap piuparts
  libtomlplusplus-dev libsqlite3-dev nlohmann-json3-dev libpq-dev postgresql openssl chromium)

# What scripts/package needs beyond the Build-Depends of debian/control: the Windows packages'
# cross tools.
kestrel_windows_package_tools=(g++-mingw-w64-x86-64-posix nsis)

kestrel_install_deps() { kestrel_install_packages "${kestrel_packages[@]}" "$@"; }

# kestrel_install_packages PACKAGE...: installs those of them that are missing.
kestrel_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# kestrel_install_build_depends CONTROL: the Build-Depends of a debian/control file, when
# dpkg-checkbuilddeps finds any of them missing.
kestrel_install_build_depends() {
  dpkg-checkbuilddeps "$1" 2>/dev/null && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing the Build-Depends of $1"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -qq --no-install-recommends "$(cd "$(dirname "$1")/.." && pwd)"
}
