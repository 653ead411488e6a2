# cmd: the package, appops and notification services.
tool_main() {
  case $1/$2 in
    package/compile) shift 2; compile_package "$@" ;;
    package/unstop) [[ ${!#} == "$COMPANION_PKG" ]] && rm -f "$SIMDEV_ROOT$COMPANION_MARKER"; return 0 ;;
    activity/*) shift; am_main "$@" ;;
    package/list) shift 2; [[ $1 == packages ]] && shift; list_packages "$@" ;;
    # grant, unstop and the other package and appops calls print nothing.
    package/*|appops/*) return 0 ;;
    notification/post) return 0 ;;
    *) return 0 ;;
  esac
}

on_fail() {
  [[ $2 == package && $3 == compile ]] && { echo "Failure: package ${!#} could not be compiled"; return; }
  printf '%s: failure requested by fixtures/fail/%s\n' "$SIMDEV_TOOL" "${1##*/}" >&2
}
