# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail
KORVI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KORVI_BUILD="${KORVI_BUILD:-$KORVI_ROOT/build}"

korvi_sudo() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

korvi_ensure_packages() {
  local missing=() pkg
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$KORVI_ROOT/scripts/packages.txt"
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "[setup] installing: ${missing[*]}"
    korvi_sudo apt-get update -qq
    korvi_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

korvi_build() {
  local werror="${1:-OFF}"
  cmake -S "$KORVI_ROOT" -B "$KORVI_BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE="${KORVI_BUILD_TYPE:-RelWithDebInfo}" -DKORVI_WERROR="$werror" >/dev/null
  cmake --build "$KORVI_BUILD" --parallel "$(nproc)"
}
