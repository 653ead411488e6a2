# Shared by the storage benchmarks: builds a driver program against the optimised build's storage
# libraries (in link order). Sourced; needs REPO and BUILD.
# build_storage_driver OUT SOURCE
build_storage_driver() {
  local out=$1 src=$2 libs=() l
  if [[ ! -f $BUILD/libtidyd_storage.a ]]; then
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDYD_TESTS=OFF >/dev/null
    ninja -C "$BUILD" >/dev/null
  fi
  for l in storage notify rules sqlite core platform; do
    [[ -f $BUILD/libtidyd_$l.a ]] && libs+=("$BUILD/libtidyd_$l.a")
  done
  c++ -O2 -std=c++20 -I"$REPO/src" -o "$out" "$src" "${libs[@]}" -lsqlite3 -lpthread -ldl
}
