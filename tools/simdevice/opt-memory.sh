# Memory management: the home screen and the keyboard as the system records them, their apps, and
# the mount-table lines of the cgroup trees. Tests that use the real kernel link a cgroup v2
# subtree of their own at DIR/sys/fs/cgroup themselves (tests/memory/memory_fixture.h).
# option: --memory                 a launcher and a keyboard app, roles.xml and settings_secure.xml naming them, cgroup mount lines
# option: --memory-roles=MODE      MODE none: neither system file; nohome: roles.xml without the home role; garbage: both files hold noise
# option: --cgroup-root=DIR        link DIR/sys/fs/cgroup to DIR, a cgroup v2 group the caller created (apps root DIR/apps, freezer root DIR)

MEMORY_ROLES=full
MEMORY_LAUNCHER="com.android.launcher3 10100"
MEMORY_KEYBOARD="com.google.android.inputmethod.latin 10101"

opt_memory() { after_layout layout_memory; }
opt_memory_roles() {
  case ${1:-} in
    none|nohome|garbage) MEMORY_ROLES=$1 ;;
    *) die "--memory-roles wants none, nohome or garbage" ;;
  esac
}

opt_cgroup_root() {
  [[ -n ${1:-} && -d $1 && -e $1/cgroup.procs ]] || die "--cgroup-root wants an existing cgroup v2 directory"
  MEMORY_CGROUP=$1
  after_layout layout_cgroup_root
}

# The one link out of DIR besides proc: a cgroup subtree the caller owns and removes.
layout_cgroup_root() {
  mkd 0755 "$DIR/sys" "$DIR/sys/fs"
  ln -sfn "$MEMORY_CGROUP" "$DIR/sys/fs/cgroup"
  mkdir -p "$MEMORY_CGROUP/apps"
}

# An installed app: its private data directory owned by its uid (what the daemon stats).
memory_app() {
  local pkg=$1 uid=$2
  mkd 0751 "$DIR${P[kPackageDataPrefix]}$pkg"
  own "$uid:$uid" "$DIR${P[kPackageDataPrefix]}$pkg"
  grep -q "^$pkg " "$FIX/packages" || echo "$pkg $uid user 0 false false 1" >>"$FIX/packages"
}

layout_memory() {
  memory_app $MEMORY_LAUNCHER
  memory_app $MEMORY_KEYBOARD
  local roles=$DIR$(pconst kRolesFile) secure=$DIR$(pconst kSecureSettingsFile)
  mkd 0700 "${roles%/*}"
  local home=${MEMORY_LAUNCHER%% *} ime=${MEMORY_KEYBOARD%% *}
  case $MEMORY_ROLES in
    full|nohome)
      {
        echo "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>"
        echo '<roles version="-1" packagesHash="0">'
        echo '  <role name="android.app.role.DIALER"><holder name="com.android.dialer" /></role>'
        [[ $MEMORY_ROLES == full ]] && echo "  <role name=\"android.app.role.HOME\"><holder name=\"$home\" /></role>"
        echo '  <role name="android.app.role.SMS"><holder name="com.android.messaging" /></role>'
        echo '</roles>'
      } >"$roles"
      {
        echo "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>"
        echo '<settings version="213">'
        echo '  <setting id="41" name="enabled_input_methods" value="'"$ime"'/.LatinIME" package="android" />'
        echo '  <setting id="42" name="default_input_method" value="'"$ime"'/com.android.inputmethod.latin.LatinIME" package="android" defaultValue="'"$ime"'/.LatinIME" defaultSysSet="true" />'
        echo '</settings>'
      } >"$secure"
      ;;
    garbage)
      head -c 3000 /dev/urandom | tr -d '"' >"$roles"
      printf 'default_input_method value=\n\0\0' >"$secure"
      ;;
    none) ;;
  esac
  cat >>"$FIX/mounts" <<'MOUNTS'
cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0
none /dev/cpuset cgroup rw,nosuid,nodev,noexec,relatime,cpuset,noprefix,release_agent=/sbin/cpuset_release_agent 0 0
none /dev/memcg cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0
MOUNTS
}
