# mount, umount: recorded only; "mount" alone prints fixtures/mounts.
tool_main() {
  [[ $SIMDEV_TOOL == mount && $# -eq 0 && -r $FIX/mounts ]] && cat "$FIX/mounts"
  return 0
}
