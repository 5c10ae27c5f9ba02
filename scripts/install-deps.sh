#!/usr/bin/env bash
# Installs every system package the build, the run and the tests need, and the
# pinned npm packages of the test peers. Idempotent: does nothing when all is
# already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/apt-packages.txt" | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js may come with the machine from elsewhere than Debian; bring
# Debian's only when there is none, since the two conflict.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm packages that test peers use, pinned by the lock file.
if [ -f "$root/tests/peers/package-lock.json" ]; then
  if [ ! -d "$root/tests/peers/node_modules" ] || [ "$root/tests/peers/package-lock.json" -nt "$root/tests/peers/node_modules" ]; then
    (cd "$root/tests/peers" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
