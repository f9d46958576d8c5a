#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: packages that are already
# installed are left alone, and apt is not touched at all when nothing is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make git curl openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libssl-dev zlib1g-dev libprotobuf-dev protobuf-compiler libprotoc-dev
  libsqlite3-dev libpq-dev postgresql-15 libyaml-cpp-dev libre2-dev libfmt-dev
  libhowardhinnant-date-dev libsimdjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  libnghttp2-dev libicu-dev tzdata nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian's packages; a working binary is enough.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  filtered+=("$p")
done
missing=("${filtered[@]}")
# The kubectl peer tests need a kubectl; where none is on PATH, Debian's (older) one is installed. A
# kubectl that is there already, from whatever source, is left alone.
if ! command -v kubectl >/dev/null 2>&1; then
  missing+=(kubernetes-client)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing Debian packages: ${missing[*]}" >&2
  echo "deps: run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
