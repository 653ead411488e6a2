# am: broadcasts and starts; plays the companion app's side of both.

# Reads the intent options into INTENT_* and the string extras into EXTRAS.
parse_intent() {
  INTENT_ACT= INTENT_CMP= INTENT_PKG= INTENT_DAT= INTENT_FLG= INTENT_HAS_EXTRAS=
  declare -gA EXTRAS=()
  while (($# > 0)); do
    case $1 in
      -a) INTENT_ACT=$2; shift ;;
      -n) INTENT_CMP=$2; shift ;;
      -p) INTENT_PKG=$2; shift ;;
      -d) INTENT_DAT=$2; shift ;;
      -f) INTENT_FLG=$2; shift ;;
      -c|-t|--user|--receiver-permission|-e|--esn) shift ;;
      --es) EXTRAS[$2]=$3; INTENT_HAS_EXTRAS=1; shift 2 ;;
      --ei|--ez|--el|--ef|--eu|--ecn|--eia|--ela|--esa) INTENT_HAS_EXTRAS=1; shift 2 ;;
      -*) ;;
      *) [[ -z $INTENT_CMP && $1 == */* ]] && INTENT_CMP=$1 ;;
    esac
    shift
  done
  INTENT_TARGET=${INTENT_CMP%%/*}
  [[ -z $INTENT_TARGET ]] && INTENT_TARGET=$INTENT_PKG
}

describe_intent() {
  local d="Intent {"
  [[ -n $INTENT_ACT ]] && d+=" act=$INTENT_ACT"
  [[ -n $INTENT_DAT ]] && d+=" dat=$INTENT_DAT"
  [[ -n $INTENT_FLG ]] && d+=" flg=$INTENT_FLG"
  [[ -n $INTENT_PKG ]] && d+=" pkg=$INTENT_PKG"
  [[ -n $INTENT_CMP ]] && d+=" cmp=$INTENT_CMP"
  [[ -n $INTENT_HAS_EXTRAS ]] && d+=" (has extras)"
  REPLY="$d }"
}

companion_targeted() {
  [[ $INTENT_TARGET == "$COMPANION_PKG" && -d $SIMDEV_ROOT$COMPANION_INSTALLED ]]
}

# Runs "$@" now, or after the delay a fixture asks for, detached from our output pipes.
app_act() {
  local delay=$1
  shift
  if [[ -e $FIX/$delay ]]; then
    fixture_number "$FIX/$delay" 0
    local secs=$REPLY
    ( sleep "$secs"; "$@" ) </dev/null >/dev/null 2>&1 &
  else
    "$@"
  fi
}

write_ack() {
  local dir=$SIMDEV_ROOT$COMPANION_ACK_DIR
  mkdir -p "$dir" || return
  # Renamed into place, so the daemon never reads a half-written file.
  printf '%s\n' "$1" >"$dir/.ack-$$" || return
  # The app writes as its own uid.
  [[ $(id -u) == 0 ]] && chown --reference="$dir" "$dir/.ack-$$"
  mv -f "$dir/.ack-$$" "$dir/$COMPANION_ACK_PREFIX$2"
  : >"$FIX/.app_warm" 2>/dev/null
  return 0
}

write_ready() {
  local dir=$SIMDEV_ROOT$COMPANION_SHARED_DIR
  rm -f "$SIMDEV_ROOT$COMPANION_MARKER"
  mkdir -p "$dir" && date +%s >"$dir/ready" || return
  [[ $(id -u) == 0 ]] && chown --reference="$dir" "$dir/ready"
  return 0
}

# Whether the intent flags include stopped packages (FLAG_INCLUDE_STOPPED_PACKAGES, 0x20).
includes_stopped() {
  [[ $INTENT_FLG =~ ^0[xX][0-9a-fA-F]+$ ]] && (( INTENT_FLG & 0x20 ))
}

# A cold app (not yet reached since its start) takes about a second to receive a broadcast.
COLD_DELIVERY_S=1

am_broadcast() {
  parse_intent "$@"
  describe_intent
  echo "Broadcasting: $REPLY"
  echo "Broadcast completed: result=0"
  companion_targeted || return 0
  # A stopped app receives only broadcasts that include stopped packages.
  [[ -e $SIMDEV_ROOT$COMPANION_MARKER ]] && ! includes_stopped && return 0
  [[ -e $FIX/app_no_ack || -z ${EXTRAS[ack_id]+set} ]] && return 0
  local id=${EXTRAS[ack_id]}
  local safe=${id//[^A-Za-z0-9._-]/}
  [[ -n $safe ]] || return 0
  local delay=0
  if [[ -e $FIX/app_ack_delay ]]; then
    fixture_number "$FIX/app_ack_delay" 0
    delay=$REPLY
  elif [[ ! -e $FIX/.app_warm ]]; then
    delay=$COLD_DELIVERY_S
  fi
  if [[ $delay == 0 ]]; then
    write_ack "$id" "$safe"
  else
    ( sleep "$delay"; write_ack "$id" "$safe" ) </dev/null >/dev/null 2>&1 &
  fi
  return 0
}

am_start() {
  parse_intent "$@"
  describe_intent
  echo "Starting: $REPLY"
  companion_targeted || return 0
  [[ -e $FIX/app_no_start ]] && return 0
  app_act app_start_delay write_ready
  return 0
}

# startservice, start-foreground-service: the real am names a missing service and exits 255.
am_start_service() {
  parse_intent "$@"
  describe_intent
  if [[ ${INTENT_TARGET:-} != "$COMPANION_PKG" || ! -d $SIMDEV_ROOT$COMPANION_INSTALLED ]]; then
    echo "Error: Not found; no service started."
    return 255
  fi
  echo "Starting service: $REPLY"
  [[ -e $FIX/app_no_start ]] && return 0
  # A stopped app's service starts only with stopped packages included.
  [[ -e $SIMDEV_ROOT$COMPANION_MARKER ]] && ! includes_stopped && return 0
  app_act app_start_delay write_ready
  return 0
}

# force-stop: the app leaves its marker and is no longer up.
am_force_stop() {
  [[ ${!#} == "$COMPANION_PKG" && -d $SIMDEV_ROOT$COMPANION_INSTALLED ]] || return 0
  rm -f "$SIMDEV_ROOT$COMPANION_SHARED_DIR/ready" "$FIX/.app_warm"
  mkdir -p "$(dirname "$SIMDEV_ROOT$COMPANION_MARKER")" && : >"$SIMDEV_ROOT$COMPANION_MARKER"
}

# Shared with "cmd activity", which is the same service.
am_main() {
  case $1 in
    broadcast) shift; am_broadcast "$@" ;;
    start|start-activity) shift; am_start "$@" ;;
    startservice|start-service|start-foreground-service) shift; am_start_service "$@" ;;
    force-stop) shift; am_force_stop "$@" ;;
    *) return 0 ;;
  esac
}

tool_main() { am_main "$@"; }
