# App compilation: how long the fake compiler takes and how it ends, and extra packages to compile.
# option: --compile=SECONDS[:OUTCOME]  every compile takes SECONDS (in a process named dex2oat) and ends with OUTCOME (ok, fail or a filter list)
# option: --compile-packages=N  N further user apps (com.bench.app1 ...) in the package table and packages.list

COMPILE_DEFAULT=
COMPILE_PACKAGES=0

opt_compile() {
  local v=${1:-0}
  [[ ${v%%:*} =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--compile wants SECONDS[:OUTCOME]"
  COMPILE_DEFAULT="${v%%:*} $([[ $v == *:* ]] && echo "${v#*:}" || echo ok)"
  after_layout layout_compile_fixture
}

opt_compile_packages() {
  [[ ${1:-} =~ ^[0-9]+$ ]] || die "--compile-packages wants a count"
  COMPILE_PACKAGES=$1
  after_layout layout_compile_packages
}

layout_compile_fixture() {
  printf '# name seconds outcome\n* %s\n' "$COMPILE_DEFAULT" >"$FIX/compile"
}

layout_compile_packages() {
  local i list=$DIR${P[kSystemPackageList]}
  for ((i = 1; i <= COMPILE_PACKAGES; i++)); do
    printf 'com.bench.app%d %d user 0 false false 1\n' "$i" $((20000 + i)) >>"$FIX/packages"
    package_list_line "com.bench.app$i" $((20000 + i)) user 0 false false 1 >>"$list"
  done
}
