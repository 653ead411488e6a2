# getprop and setprop as on a phone, over one file per property in PROPERTY_DIR (the device's
# property area). "getprop NAME [DEFAULT]" prints the value and a line feed, the default or an
# empty line for a property that is not set; "getprop" alone lists "[name]: [value]" lines.
# "setprop NAME VALUE" replaces the file in one rename; a value that cannot be written fails
# with the real tool's message. Reads are not journaled: the daemon polls them while booting.

props_dir() { REPLY=$SIMDEV_ROOT$PROPERTY_DIR; }

getprop_main() {
  props_dir
  local dir=$REPLY f
  if (($# == 0)); then
    for f in "$dir"/*; do
      [[ -f $f ]] && printf '[%s]: [%s]\n' "${f##*/}" "$(<"$f")"
    done
    return 0
  fi
  f=$dir/$1
  if [[ $1 != */* && -f $f && -s $f ]]; then
    printf '%s\n' "$(<"$f")"
  else
    printf '%s\n' "${2-}"
  fi
}

setprop_main() {
  if (($# != 2)); then
    echo "usage: setprop NAME VALUE" >&2
    return 1
  fi
  props_dir
  local f=$REPLY/$1
  if [[ $1 == */* || -z $1 ]] || ! { printf '%s' "$2" >"$f.tmp" && mv -T "$f.tmp" "$f"; } 2>/dev/null; then
    rm -f "$f.tmp" 2>/dev/null
    echo "Failed to set property '$1' to '$2'." >&2
    echo "See dmesg for error reason." >&2
    return 1
  fi
}

tool_main() {
  if [[ $SIMDEV_TOOL == getprop ]]; then getprop_main "$@"; else setprop_main "$@"; fi
}

# A read changes nothing: only setprop goes into the journal.
if [[ $SIMDEV_TOOL == getprop ]]; then journal() { :; }; fi
