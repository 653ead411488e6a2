# Shared by the benchmarks that drive the engine directly: builds a driver program against the
# optimised build's libraries (in link order). Sourced; needs REPO and BUILD.
# build_driver OUT SOURCE LIB...   (LIB: a target's short name, such as storage or memory)
build_driver() {
  local out=$1 src=$2 libs=() l
  shift 2
  if [[ ! -f $BUILD/libtidyd_core.a ]]; then
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDYD_TESTS=OFF >/dev/null
    ninja -C "$BUILD" >/dev/null
  fi
  for l in "$@"; do
    [[ -f $BUILD/libtidyd_$l.a ]] && libs+=("$BUILD/libtidyd_$l.a")
  done
  c++ -O2 -std=c++20 -Wall -I"$REPO/src" -o "$out" "$src" "${libs[@]}" -lsqlite3 -lpthread -ldl
}

# build_storage_driver OUT SOURCE
build_storage_driver() { build_driver "$1" "$2" storage notify rules sqlite core platform; }
