# The web interface's way to the daemon: the page builds the command with its own module
# (module/webroot/tidyd.js); a hostile package name rides in the here-document as plain bytes.
if command -v node >/dev/null; then
  say "web interface: the command the page sends for a package named a';id>webui-pwned;'"
  webui_cmd=$(node -e '
    const vm = require("vm"), fs = require("fs");
    const ctx = { window: {}, TextEncoder, TextDecoder };
    vm.runInNewContext(fs.readFileSync(process.argv[1], "utf8"), ctx);
    process.stdout.write(ctx.window.tidyd.clientCommand(process.argv[2]));
  ' "$top/module/webroot/tidyd.js" "RECYCLE_RESTORE a';id>webui-pwned;'
")
  printf '%s\n' "$webui_cmd" | sed 's/^/  /'
  webui_bin=/data/adb/modules/tidyd/system/bin/tidyd
  (cd "$dev" && sh -c "$top/build/tidyd${webui_cmd#"$webui_bin"}") | sed 's/^/  reply: /'
  echo "  marker file: $([ -e "$dev/webui-pwned" ] && echo present || echo absent)"
  echo "  the browser test: ctest -R webui_browser; screenshots in BUILD/webui-output/"
fi
