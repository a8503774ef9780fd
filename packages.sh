# Sourced by ./test and ./run: the Debian packages they need and the build tree they share.
# A package the build needs goes in build_packages (./run installs those too); one only the
# tests need goes in test_packages.
build_packages=(cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                libreadline-dev)
test_packages=(iproute2 util-linux python3 python3-pyepics python3-scapy tshark
               python3-pymodbus python3-serial python3-serial-asyncio
               g++-12-powerpc-linux-gnu qemu-user valgrind)

# The tree both build in: ./run builds only what it starts, in the tree ./test builds whole.
build=${VEXA_BUILD_DIR:-$top/build/test}

# install_packages WHO PACKAGE...: installs, with apt-get, those not installed yet.
install_packages() {
  local who=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$who: installing ${missing[*]}"
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$who: needs ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_build: optimised, without debug information (the build is most of the run on a
# small machine). Configuring again with the same settings rebuilds nothing.
configure_build() {
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
}
