# sh: the device's shell is the host's, with the device's tools first on its search path.
tool_main() {
  export PATH=$SIMDEV_ROOT/system/bin:$PATH
  exec -a sh /bin/sh "$@"
}
