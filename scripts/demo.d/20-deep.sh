# Deep cleaning of WeChat's caches and the bin that undoes it, empty files and folders, and the
# lock of an app's TBS directory.
dlog() { grep -a -- "$1" "$dev/data/adb/tidyd/log.md" | tail -n 1 | sed 's/^/  log: /'; }
tree_of() { (cd "$1" && find . -mindepth 1 | sort | sed 's/^\.\//    /'); }
sd=$dev/data/media/0
mm=$dev/data/data/com.tencent.mm
mms=$sd/Android/data/com.tencent.mm/MicroMsg

say "WeChat deep cleaning: caches, logs and Moments pictures go; chat pictures and received files stay"
mkdir -p "$mm/cache/webview" "$mm/MicroMsg/0a1b2c3d/sns" "$mm/MicroMsg/0a1b2c3d/image2/ab/cd" \
  "$mms/xlog" "$mms/Download" "$mms/0a1b2c3d/image2/ef/01"
head -c 20000 /dev/urandom >"$mm/cache/webview/blob"
head -c 30000 /dev/urandom >"$mm/MicroMsg/0a1b2c3d/sns/moment1.jpg"
head -c 30000 /dev/urandom >"$mm/MicroMsg/0a1b2c3d/image2/ab/cd/photo.jpg"
echo chat >"$mm/MicroMsg/0a1b2c3d/EnMicroMsg.db"
head -c 9000 /dev/urandom >"$mms/xlog/MM_20270104.xlog"
echo contract >"$mms/Download/contract.pdf"
head -c 100 /dev/urandom >"$mms/0a1b2c3d/image2/ef/01/half.temp"
echo "  before:"; tree_of "$mm/MicroMsg"; tree_of "$mms"
show "RUN wx"
wait_for "微信深度清理.*完成" "$dev/data/adb/tidyd/log.md" || true
dlog "开始 微信深度清理"
dlog "微信深度清理.*完成"
echo "  after:"; tree_of "$mm/MicroMsg"; tree_of "$mms"
say "the bin holds WeChat's caches; restoring the package puts them back"
show_raw "RECYCLE"
show "RECYCLE_RESTORE com.tencent.mm"
echo "  after the restore:"; tree_of "$mm/MicroMsg"; tree_of "$mms"

say "empty files and folders: the zero-length files go, then the folders left empty; a link stays"
mkdir -p "$sd/Documents/old/empty_dir" "$sd/Download/stale" "$sd/Download/links"
: >"$sd/Documents/old/blank.txt"
: >"$sd/Download/stale/zero.bin"
echo keep >"$sd/Download/notes.txt"
ln -sf ../notes.txt "$sd/Download/links/notes"
show "RUN empty"
wait_for "本次空文件清理完成" "$dev/data/adb/tidyd/log.md" || true
dlog "本次空文件清理完成"
echo "  Documents: $([ -d "$sd/Documents" ] && echo kept || echo gone, it held nothing but empties)"
echo "  left in Download: $(cd "$sd/Download" && find . -mindepth 1 | sort | tr '\n' ' ')"
grep -a '^empty_' "$dev/data/adb/tidyd/stats" | sed 's/^/  stats: /'

say "TBS lock: WeChat's app_tbs emptied and made immutable under our marker, then unlocked"
mkdir -p "$mm/app_tbs/core_share"
head -c 5000 /dev/urandom >"$mm/app_tbs/core_share/libmttwebview.so"
show "APP_KERNEL_SET com.tencent.mm 1"
show_raw "APP_KERNEL_LIST"
echo "  app_tbs: $(ls -A "$mm/app_tbs" | wc -l) entries, flags $(lsattr -d "$mm/app_tbs" 2>/dev/null | cut -d' ' -f1)"
show "APP_KERNEL_SET com.tencent.mm 0"
show_raw "APP_KERNEL_LIST"
echo "  app_tbs flags after unlock: $(lsattr -d "$mm/app_tbs" 2>/dev/null | cut -d' ' -f1)"
chattr -i "$mm/app_tbs" 2>/dev/null || true
