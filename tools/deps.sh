#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing;
# with arguments, the packages named instead (a target's own tools). --list prints the
# packages the build and the tests need, one a line, and installs nothing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev openssl libxxhash-dev python3-dev
      python3-requests python3-xxhash python3-pytest python3-cryptography libgtest-dev
      python3-tomli python3-exceptiongroup clang-format tzdata)
if [ "$*" = --list ]; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi
[ $# -eq 0 ] || pkgs=("$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
