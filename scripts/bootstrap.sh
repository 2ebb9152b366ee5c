#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent: asks dpkg-query first and only calls apt-get when something is missing.
set -euo pipefail

# Programs the tests start, besides the essential sh and coreutils: git (shell
# workspaces, missions), patch (diff round trips), python3 with cryptography
# (Fernet reference, example skill executor), ripgrep, bubblewrap (sandbox
# tests skip with a reason where it cannot run); util-linux (prlimit inside the
# sandbox, nsenter in its escape tests) and mount (umount in those tests), both
# on every Debian system, named so nothing rests on that; chromium is the
# browser tool's peer. The browser opener (xdg-open) is never needed: the tests
# that open the desktop put a recording stand-in of their own first on PATH.
PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git patch
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libssl-dev
  libcurl4-openssl-dev
  libboost-dev
  nlohmann-json3-dev
  libpcre2-dev
  libutf8proc-dev
  libmd4c-dev libmd4c-html0-dev
  libspdlog-dev
  libcli11-dev
  python3 python3-cryptography python3-pytest
  ripgrep bubblewrap
  util-linux mount
  chromium
  clang libclang-rt-14-dev
  clang-format
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

# Node for the real-browser page tests: Debian's nodejs and npm only when
# node or npm is missing (a machine may carry another Node build, which
# Debian's npm package would conflict with).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2
      exit 1
    fi
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page tests' npm packages, exactly as tests/web/package-lock.json pins
# them (playwright-core only; it downloads no browser: the tests use
# Debian's chromium). Skipped when node_modules was installed from this lock.
web_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
lock_sum=$(sha256sum "$web_dir/package-lock.json" | cut -d' ' -f1)
stamp="$web_dir/node_modules/.kelvane-lock-sha256"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
  echo "bootstrap: npm ci in tests/web" >&2
  (cd "$web_dir" && npm ci --ignore-scripts --no-audit --no-fund)
  echo "$lock_sum" >"$stamp"
fi
