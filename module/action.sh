#!/system/bin/sh
# The manager's action button: one cleaning run of every task; the daemon's replies are shown.
MODDIR=${0%/*}
cd "${TIDYD_ROOT:-/}" || exit 1
unset LD_LIBRARY_PATH LD_PRELOAD
echo "- tidyd: RUN_ALL"
echo RUN_ALL | "$MODDIR/system/bin/tidyd" client
