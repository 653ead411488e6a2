# pm: the same package service under its older command.
tool_main() {
  case $1 in
    list) shift; [[ $1 == packages ]] && shift; list_packages "$@" ;;
    compile) shift; compile_package "$@" ;;
    path)
      local kind
      kind=$(awk -v p="$2" '$1 == p { print $3 }' "$FIX/packages" 2>/dev/null)
      [[ -n $kind ]] || return 1
      code_dir "$2" "$kind"
      echo "package:$REPLY/base.apk" ;;
    *) return 0 ;;
  esac
}

on_fail() {
  [[ $2 == compile ]] && { echo "Failure: package ${!#} could not be compiled"; return; }
  printf '%s: failure requested by fixtures/fail/%s\n' "$SIMDEV_TOOL" "${1##*/}" >&2
}
