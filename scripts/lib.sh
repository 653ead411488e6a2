# Shared by the scripts: install what is missing on a Debian 12 machine, once.
TIDYD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libsqlite3-dev sqlite3 libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev attr util-linux procps curl python3 e2fsprogs zip unzip coreutils)

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    return 1
  fi
  if [ -z "${TIDYD_APT_UPDATED:-}" ]; then
    apt-get update -qq
    export TIDYD_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

ensure_build_deps() { ensure_packages "${TIDYD_PACKAGES[@]}"; }

jobs() { nproc 2>/dev/null || echo 2; }

# Configures and builds one tree: build_tree DIR [cmake options...]
build_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j"$(jobs)"
}
