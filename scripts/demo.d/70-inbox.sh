# The feedback inbox: INBOX starts the poller, one answer reaches the companion app, then the
# inbox is empty and the poller and its marker file go.
say "feedback inbox: one answer from the loopback service (TLS, pinned key)"
show "INBOX"
wait_for "收到反馈回复" "$dev/journal" || true
journal "收到反馈回复"
for _ in $(seq 100); do [ -e "$dev/data/adb/tidyd/inbox.active" ] || break; sleep 0.05; done
echo "  marker file: $([ -e "$dev/data/adb/tidyd/inbox.active" ] && echo present || echo gone); seen: $(cat "$dev/data/adb/tidyd/inbox.seen" 2>/dev/null)"
kill "$inbox_pid" 2>/dev/null || true
rm -f "$inbox_body" "$inbox_out"
