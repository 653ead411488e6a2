# File classification, logcat clearing, the media scan and delete, and the wyy link task.
upload() {  # upload NAME TEXT: replaces one of the daemon's files through the protocol
  printf 'UPLOAD %s %s\n%s' "$1" "$(printf '%s' "$2" | wc -c)" "$2" | client | sed 's/^/< /'
}
mlog() { grep -a -- "$1" "$dev/data/adb/tidyd/log.md" "$dev/data/adb/tidyd/crash.md" 2>/dev/null | tail -n "${2:-1}" |
         sed 's/^[^:]*:/  log: /'; }
sd=$dev/data/media/0

say "file classification: pictures in Download go to Pictures/Sorted, a taken name gets _1"
mkdir -p "$sd/Download/trip" "$sd/Pictures/Sorted"
echo new >"$sd/Download/a.jpg"; echo b >"$sd/Download/b.png"; echo c >"$sd/Download/trip/c.jpg"
echo old >"$sd/Pictures/Sorted/a.jpg"; echo doc >"$sd/Download/notes.txt"
upload 文件归类.md $'# 图片\n/sdcard/Download+*.jpg&*.png+/sdcard/Pictures/Sorted\n/sdcard/Download+*+/data/data/evil\n'
show "RUN guilei"
wait_for "文件归类完成" "$dev/data/adb/tidyd/log.md" || true
mlog "开始文件归类"; mlog "文件归类完成"
echo "  Pictures/Sorted: $(ls "$sd/Pictures/Sorted" | tr '\n' ' ')   Download: $(cd "$sd/Download" && find . -type f | sort | tr '\n' ' ')"
grep -a '^guilei_files=' "$dev/data/adb/tidyd/stats" | sed 's/^/  stats: /'

say "logcat buffers cleared through the device's logcat"
show "RUN logcat"
wait_for "logcat 缓存" "$dev/data/adb/tidyd/log.md" || true
mlog "logcat 缓存"; journal "^logcat"

say "media scan: duplicates (a copy, a hard link) and packages"
mkdir -p "$sd/DCIM/Camera" "$sd/Backup"
head -c 65536 /dev/urandom >"$sd/DCIM/Camera/IMG_0001.jpg"
cp "$sd/DCIM/Camera/IMG_0001.jpg" "$sd/Backup/IMG_0001.jpg"
ln "$sd/DCIM/Camera/IMG_0001.jpg" "$sd/DCIM/Camera/IMG_0001-link.jpg"
head -c 40000 /dev/urandom >"$sd/Download/game.apk"
upload media_scan.md $'KINDS\tDUP\tAPK\n'
show "RUN mediascan"
wait_for "STATUS	done" "$dev/data/adb/tidyd/media_scan.md" || true
show_raw "READ_FILE media_scan.md"

say "media delete: the backup copy, and a hostile line that names app data (refused)"
upload media_del.md $'/storage/emulated/0/Backup/IMG_0001.jpg\r\n/data/data\n'
show "RUN mediadel"
wait_for "已拒绝" "$dev/data/adb/tidyd/log.md" || true
mlog "手动扫描清理" 2
echo "  Backup now: $(ls "$sd/Backup" | tr '\n' ' ')(empty means removed); /data/data still there: $(ls -d "$dev/data/data" >/dev/null && echo yes)"

say "wyy with a curl and a published list (served by the simulated network): the first valid link"
scratch=$(mktemp -d /tmp/tidyd-demo-tools-XXXXXX)
tools/simdevice/simdevice "$scratch" --download-tools >/dev/null
sed "s|^SIMDEV_ROOT=.*|SIMDEV_ROOT=$(printf '%q' "$dev")|" "$scratch/system/bin/curl" >"$dev/system/bin/curl"
chmod 0755 "$dev/system/bin/curl"
rm -rf "$scratch"
mkdir -p "$dev/fixtures/http"
printf 'ok' >"$dev/fixtures/http/index"
printf '0orpheus://nm/vip/redeem?code=OLD\n\n  orpheus://nm/vip/redeem?code=DEMO  \n' >"$dev/fixtures/http/wyy.txt"
show "RUN wyy"
wait_for "code=DEMO" "$dev/journal" || true
journal "^curl" | head -2; journal "code=DEMO"; mlog "领取会员"

say "wyy on a stock phone (no curl, no wget): every download fails, the built-in links serve"
rm -f "$dev/system/bin/curl"
show "RUN wyy"
wait_for "channel=tidyd" "$dev/journal" || true
journal "channel=tidyd"
