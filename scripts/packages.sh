# The Debian packages the project needs, in one place. Sourced by the scripts beside it.

# Building and running the shell.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsoup-3.0-dev libsodium-dev libre2-dev nlohmann-json3-dev libicu-dev
)

# Building and running every test: unit, sanitizer, fuzz, benchmark and end-to-end.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth x11-utils dbus dbus-x11 at-spi2-core xdotool imagemagick
  minisign openssl python3 python3-pytest python3-gi nodejs
)

# Installs whichever of the named packages are missing (apt-get as root, sudo otherwise).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  # Node.js may come from outside Debian's packages on a developer machine; accept any node 18+.
  if [[ " ${missing[*]} " == *" nodejs "* ]] && command -v node >/dev/null 2>&1; then
    missing=("${missing[@]/nodejs}")
  fi
  local wanted=()
  for p in "${missing[@]}"; do [[ -n "$p" ]] && wanted+=("$p"); done
  [[ ${#wanted[@]} -eq 0 ]] && return 0
  echo "Installing missing Debian packages: ${wanted[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${wanted[@]}"
}
