# dumpsys [-t SECONDS] SERVICE [ARGS]: only the package service has content here. Like a phone's,
# the package dump ends with "Hidden system packages:", which repeats every updated system app
# (here: every system package of the table) with its factory state.
dump_hidden_one() {
  local name=$1 uid=$2 kind=$3 h
  [[ $kind == system ]] || return 0
  name_hash "$name"
  h=$REPLY
  code_dir "$name" "$kind"
  printf '  Package [%s] (%s):\n' "$name" "${h:1}0"
  printf '    userId=%s\n' "$uid"
  printf '    codePath=%s\n' "$REPLY"
  printf '    versionCode=1 minSdk=26 targetSdk=34\n'
  printf '    User 0: ceDataInode=0 installed=true hidden=false suspended=false distractionFlags=0 stopped=false notLaunched=false enabled=0 instant=false virtual=false\n'
}

tool_main() {
  [[ $1 == -t ]] && shift 2
  case $1 in
    package)
      dump_packages
      echo
      echo "Hidden system packages:"
      each_package dump_hidden_one
      ;;
    *) return 0 ;;
  esac
}
