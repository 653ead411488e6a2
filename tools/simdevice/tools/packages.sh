# The package manager's view, played from fixtures/packages:
#   name uid kind enabled hidden suspended versionCode
# kind is "system" or "user"; enabled is 0..4 as in the package manager's dump.

# Calls FN for every package line with the seven fields as arguments.
each_package() {
  local fn=$1 name uid kind enabled hidden suspended version
  [[ -r $FIX/packages ]] || return 0
  while read -r name uid kind enabled hidden suspended version; do
    [[ -z $name || $name == \#* ]] && continue
    "$fn" "$name" "$uid" "$kind" "${enabled:-0}" "${hidden:-false}" "${suspended:-false}" "${version:-1}"
  done <"$FIX/packages"
}

package_known() {
  [[ -r $FIX/packages ]] && awk -v p="$1" '$1 == p { found = 1 } END { exit !found }' "$FIX/packages"
}

# pm list packages [-3] [-s] [-e] [-d] [-U] [FILTER]
list_packages() {
  LP_KIND= LP_STATE= LP_UID= LP_FILTER=
  local a
  for a in "$@"; do
    case $a in
      -3) LP_KIND=user ;;
      -s) LP_KIND=system ;;
      -e) LP_STATE=enabled ;;
      -d) LP_STATE=disabled ;;
      -U) LP_UID=1 ;;
      -*) ;;
      *) LP_FILTER=$a ;;
    esac
  done
  each_package list_one
}

list_one() {
  [[ -n $LP_KIND && $3 != "$LP_KIND" ]] && return
  local disabled=0
  [[ $4 == 2 || $4 == 3 || $4 == 4 ]] && disabled=1
  [[ $LP_STATE == enabled && $disabled == 1 ]] && return
  [[ $LP_STATE == disabled && $disabled == 0 ]] && return
  [[ -n $LP_FILTER && $1 != *"$LP_FILTER"* ]] && return
  if [[ -n $LP_UID ]]; then printf 'package:%s uid:%s\n' "$1" "$2"; else printf 'package:%s\n' "$1"; fi
}

# cmd package compile [-m FILTER] [-f] [-r REASON] [--reset] PKG
compile_package() {
  local pkg= a skip= filter=
  for a in "$@"; do
    if [[ -n $skip ]]; then [[ $skip == m ]] && filter=$a; skip=; continue; fi
    case $a in
      -m|--compile-filter) skip=m ;;
      -r|--user) skip=1 ;;
      --reset) filter=reset ;;
      -*) ;;
      *) pkg=$a ;;
    esac
  done
  if [[ -z $pkg ]]; then
    echo "Error: no package specified" >&2
    return 1
  fi
  if ! package_known "$pkg"; then
    echo "Failure: package $pkg could not be compiled"
    return 1
  fi
  compile_fixture "$pkg" "$filter" || { echo "Failure: package $pkg could not be compiled"; return 1; }
  echo Success
}

# fixtures/compile: "NAME SECONDS OUTCOME" per line ("*" for every other package). The compile
# takes SECONDS in a child process named like the runtime's compiler; OUTCOME is ok, fail, or the
# comma list of the filters that succeed ("reset" for --reset).
compile_fixture() {
  local pkg=$1 filter=$2 name seconds outcome found=
  [[ -r $FIX/compile ]] || return 0
  while read -r name seconds outcome; do
    [[ -z $name || $name == \#* ]] && continue
    if [[ $name == "$pkg" ]]; then found="$seconds $outcome"; break; fi
    [[ $name == '*' && -z $found ]] && found="$seconds $outcome"
  done <"$FIX/compile"
  [[ -n $found ]] || return 0
  read -r seconds outcome <<<"$found"
  [[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || seconds=0
  if [[ $seconds != 0 ]]; then
    # Its own name is what /proc shows; "& wait" keeps bash from becoming the sleep.
    (printf dex2oat >/proc/self/comm; sleep "$seconds" & wait)
  fi
  case ${outcome:-ok} in
    ok) return 0 ;;
    fail) return 1 ;;
    *) [[ ,$outcome, == *",$filter,"* ]] ;;
  esac
}

# dumpsys package packages: one section per package.
dump_packages() {
  echo "Packages:"
  each_package dump_one
}

# A stable 7-digit hex id of a name (FNV-1a), in REPLY; no subprocess, the dump calls it often.
name_hash() {
  local s=$1 h=2166136261 i c
  for ((i = 0; i < ${#s}; i++)); do
    printf -v c '%d' "'${s:i:1}"
    h=$(((h ^ c) * 16777619 & 0xffffffff))
  done
  printf -v REPLY '%07x' $((h % 268435456))
}

# Code directory of a package (name, kind) in REPLY, as the dump and the layout show it.
code_dir() {
  if [[ $2 == system ]]; then
    REPLY=/system/priv-app/${1##*.}
  else
    name_hash "$1"
    REPLY=/data/app/~~$REPLY==/$1-${REPLY:1:5}==
  fi
}

negate() { [[ $1 == true ]] && echo false || echo true; }

dump_one() {
  local name=$1 uid=$2 kind=$3 enabled=$4 hidden=$5 suspended=$6 version=$7 h code
  name_hash "$name"
  h=$REPLY
  code_dir "$name" "$kind"
  code=$REPLY
  printf '  Package [%s] (%s):\n' "$name" "$h"
  printf '    userId=%s\n' "$uid"
  printf '    pkg=Package{%s %s}\n' "${h:2}${h:0:2}" "$name"
  printf '    codePath=%s\n' "$code"
  printf '    resourcePath=%s\n' "$code"
  printf '    versionCode=%s minSdk=26 targetSdk=34\n' "$version"
  printf '    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]\n'
  printf '    timeStamp=2024-05-01 10:00:00\n'
  printf '    User 0: ceDataInode=%d installed=true hidden=%s suspended=%s distractionFlags=0 stopped=false notLaunched=false enabled=%s instant=false virtual=false\n' \
    "$((0x$h % 90000 + 10000))" "$hidden" "$suspended" "$enabled"
  # A second user with the opposite state, so that a reader who mixes users up shows it.
  printf '    User 10: ceDataInode=0 installed=false hidden=%s suspended=%s distractionFlags=0 stopped=true notLaunched=true enabled=%s instant=false virtual=false\n' \
    "$(negate "$hidden")" "$(negate "$suspended")" "$([[ $enabled == 2 ]] && echo 0 || echo 2)"
  printf '      gids=[3003]\n'
}
