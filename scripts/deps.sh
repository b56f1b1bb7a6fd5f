#!/bin/bash
# Makes sure the Debian packages that korvel needs are installed. As root it
# installs the missing ones with apt-get; otherwise it names them and fails.
# Usage: scripts/deps.sh [test|live]   ("test" adds what the test suite needs,
# "live" what live filtering through netfilter's queue needs: the live tests
# and scripts/live-demo.sh; "test" includes it)
set -euo pipefail

packages=(cmake make g++ pkg-config libpcap-dev libcli11-dev nlohmann-json3-dev
          libnetfilter-queue-dev googletest libgtest-dev libgmock-dev)
if [ "${1:-}" = "test" ]; then
  packages+=(libbenchmark-dev binutils
             clang libclang-rt-14-dev g++-mingw-w64-i686 mingw-w64-i686-dev
             binutils-mingw-w64-i686 python3 clang-tidy-14 cppcheck
             groff-base man-db)
fi
if [ "${1:-}" = "test" ] || [ "${1:-}" = "live" ]; then
  # iptables-nft sets up the queue rules (nft's own queue statement needs a
  # kernel module that not every kernel has); ping and python3 for the demo.
  packages+=(iptables iputils-ping util-linux iproute2 python3)
fi

# The Wine tier runs the 32-bit image and korvelctl.exe in Wine's kernel-driver
# host, which needs the i386 architecture beside the host's own.
wine_packages=()
if [ "${1:-}" = "test" ]; then
  wine_packages=(wine wine64 wine32:i386)
fi

missing=()
for p in "${packages[@]}" "${wine_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#wine_packages[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    # A new architecture has no package lists until the next update.
    dpkg --add-architecture i386
    apt-get update >/dev/null
  fi
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
