# dumpsys [-t SECONDS] SERVICE [ARGS]: only the package service has content here.
tool_main() {
  [[ $1 == -t ]] && shift 2
  case $1 in
    package) dump_packages ;;
    *) return 0 ;;
  esac
}
