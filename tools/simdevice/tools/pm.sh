# pm: the same package service under its older command.
tool_main() {
  case $1 in
    list) shift; [[ $1 == packages ]] && shift; list_packages "$@" ;;
    compile) shift; compile_package "$@" ;;
    path)
      package_known "$2" || return 1
      echo "package:/data/app/~~$(name_hash "$2")==/$2-1/base.apk" ;;
    *) return 0 ;;
  esac
}

on_fail() {
  [[ $2 == compile ]] && { echo "Failure: package ${!#} could not be compiled"; return; }
  printf '%s: failure requested by fixtures/fail/%s\n' "$SIMDEV_TOOL" "${1##*/}" >&2
}
