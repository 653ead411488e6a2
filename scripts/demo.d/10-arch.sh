# The command table at work: pipelined requests answered in order in one write, a command over
# HTTP run where its line runs, an HTTP response that ends its connection, JSON that stays valid.

say "three requests in one write: three replies, in order"
printf 'PING\nSTATUS\nSET 脏块模式 2\n' | client | sed 's/^/< /'

say "an HTTP response ends its connection: the PING sent behind it is never read"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /command HTTP/1.1\r\nContent-Length: 4\r\n\r\nPINGPING\n' >&3
timeout 2 cat <&3 | tr -d '\r' | sed 's/^/< /'
echo
exec 3<&-

say "bytes that are not UTF-8 in a reply become U+FFFD in the JSON, which stays valid"
printf 'UPLOAD feedback.md 6\nok\377\376!\n' | client | sed 's/^/< /'
curl -s -m 3 -X POST --data 'READ_FILE feedback.md' "http://127.0.0.1:$port/command" |
  python3 -c 'import json, sys; print("< reply:", repr(json.load(sys.stdin)["reply"]))'
rm -f "$dev/data/adb/tidyd/feedback.md"  # the draft was only an example
