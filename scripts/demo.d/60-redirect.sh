# The redirect monitor: an uploaded rules file with its switch on starts it; a file dropped into
# the watched folder moves to the target about a second after its last write.
say "redirect monitor: new .apk files in Download/Incoming go to Apks"
mkdir -p "$dev/data/media/0/Download/Incoming"
rules=$'开关=1\n/sdcard/Download/Incoming+*.apk+/sdcard/Apks\n'
printf 'UPLOAD redirect.conf %s\n%s' "$(printf '%s' "$rules" | wc -c)" "$rules" | client | sed 's/^/< /'
wait_for "重定向✅" "$dev/data/adb/tidyd/feature.log" || true
grep -a "重定向" "$dev/data/adb/tidyd/feature.log" | sed 's/^/  feature.log: /'
echo apk >"$dev/data/media/0/Download/Incoming/game.apk"
echo txt >"$dev/data/media/0/Download/Incoming/readme.txt"
for _ in $(seq 60); do [ -e "$dev/data/media/0/Apks/game.apk" ] && break; sleep 0.05; done
echo "  Incoming now: $(ls "$dev/data/media/0/Download/Incoming" | tr '\n' ' ')"
echo "  Apks now: $(ls "$dev/data/media/0/Apks" 2>/dev/null | tr '\n' ' ')"
show "SECTION_SET redirect 开关 0"
