# The root managers' module installer, in the forms the real ones take from the shell: "ksud
# module install ZIP", "apd module install ZIP", "magisk --install-module ZIP". As they do: the
# zip's module.prop names the id; customize.sh is unpacked into data/adb/modules_update/ID, and
# the rest too unless it holds the line SKIPUNZIP=1; customize.sh is sourced with the manager's
# variables and functions; then the module moves to data/adb/modules/ID (a phone does that at the
# next boot). ARCH is this machine's (fixtures/arch overrides it), API 34 (fixtures/api).
# TIDYD_ROOT points the module's own scripts at this device.

module_arch() {
  if [[ -r $FIX/arch ]]; then
    REPLY=$(head -n 1 "$FIX/arch")
    return
  fi
  case $(uname -m) in
    aarch64) REPLY=arm64 ;;
    x86_64) REPLY=x64 ;;
    i?86) REPLY=x86 ;;
    arm*) REPLY=arm ;;
    *) REPLY=$(uname -m) ;;
  esac
}

# The manager's own variables for customize.sh.
module_manager_env() {
  case $SIMDEV_TOOL in
    ksud) export KSU=true KSU_VER=v1.0.1 KSU_VER_CODE=11872 KSU_KERNEL_VER_CODE=11872 ;;
    apd) export APATCH=true APATCH_VER=10763 APATCH_VER_CODE=10763 ;;
    magisk) export MAGISK_VER=27.0 MAGISK_VER_CODE=27000 ;;
  esac
}

# The functions the managers give customize.sh.
ui_print() { echo "$1"; }
abort() {
  ui_print "$1"
  rm -rf "$MODPATH" "$TMPDIR"
  exit 1
}
set_perm() {
  if [[ $(id -u) == 0 ]]; then chown "$2:$3" "$1" || return 1; fi
  chmod "$4" "$1" || return 1
}
set_perm_recursive() {
  local f
  while IFS= read -r -d '' f; do
    if [[ -d $f ]]; then set_perm "$f" "$2" "$3" "$4" "$6" || return 1
    else set_perm "$f" "$2" "$3" "$5" "$6" || return 1
    fi
  done < <(find "$1" -print0)
}

# Runs customize.sh in a subshell, as the installer's shell sources it; its exit status.
module_customize() {
  (
    module_arch
    export ARCH=$REPLY
    case $ARCH in arm64|x64) IS64BIT=true ;; *) IS64BIT=false ;; esac
    fixture_number "$FIX/api" 34
    export API=$REPLY IS64BIT MODPATH=$1 ZIPFILE=$2 TMPDIR=$3 BOOTMODE=true TIDYD_ROOT=$SIMDEV_ROOT
    module_manager_env
    cd "$TMPDIR" || exit 1
    if ! grep -q '^SKIPUNZIP=1$' "$MODPATH/customize.sh" 2>/dev/null; then
      ui_print "- Extracting module files"
      unzip -o -q "$ZIPFILE" -x 'META-INF/*' -d "$MODPATH" >&2 || abort "! Unpacking failed"
      set_perm_recursive "$MODPATH" 0 0 0755 0644
    fi
    [[ -f $MODPATH/customize.sh ]] && . "$MODPATH/customize.sh"
    exit 0
  )
}

module_install() {
  local zip=$1 id
  [[ $zip == "$SIMDEV_ROOT"/* ]] || { host_path "$zip"; zip=$REPLY; }
  [[ -f $zip ]] || { echo "! Zip file does not exist: $1" >&2; return 1; }
  id=$(unzip -p "$zip" module.prop 2>/dev/null | sed -n 's/^id=//p' | head -n 1 | tr -d '\r')
  [[ $id =~ ^[a-zA-Z][a-zA-Z0-9._-]+$ ]] || { echo "! This zip is not a valid module (no id in module.prop)" >&2; return 1; }
  local update=$SIMDEV_ROOT/data/adb/modules_update/$id modules=$SIMDEV_ROOT/data/adb/modules tmp
  rm -rf "$update"
  mkdir -p "$update" "$modules"
  tmp=$(mktemp -d)
  unzip -o -q "$zip" customize.sh -d "$update" 2>/dev/null
  module_customize "$update" "$zip" "$tmp"
  local status=$?
  rm -rf "$tmp"
  if ((status != 0)); then
    rm -rf "$update"
    echo "! Installation failed" >&2
    return 1
  fi
  rm -f "$update/customize.sh"
  rm -rf "${modules:?}/$id"
  mv "$update" "$modules/$id"
  echo "- Module $id installed"
  return 0
}

# "module install ZIP" (ksud, apd) or "--install-module ZIP" (magisk); other module verbs do nothing.
module_main() {
  if [[ $1 == --install-module ]]; then
    (($# == 2)) || { echo "usage: magisk --install-module ZIP" >&2; return 1; }
    module_install "$2"
    return
  fi
  [[ ${2-} == install ]] || return 0
  (($# == 3)) || { echo "usage: $SIMDEV_TOOL module install <ZIP>" >&2; return 1; }
  module_install "$3"
}
