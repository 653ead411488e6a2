// The one place where the page talks to the daemon: it turns requests into the shell command the
// root manager's exec runs, and replies into plain objects. Request bytes reach `tidyd client` on
// standard input through a quoted here-document, so nothing in them (a package name, a file, a
// setting) is ever read by the shell; the command line itself is only fixed text.
(function (global) {
  'use strict';

  // The module's binary, where the installer puts it.
  const BIN = '/data/adb/modules/tidyd/system/bin/tidyd';

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  const utf8Length = (text) => encoder.encode(text).length;

  // What the daemon will receive: lone surrogates become U+FFFD here, so that byte counts made from
  // this text match the bytes sent.
  const wellFormed = (text) => decoder.decode(encoder.encode(String(text)));

  // A here-document whose body is `body` byte for byte (plus a closing line feed when it lacks
  // one). The delimiter is quoted, so the shell expands nothing, and it occurs nowhere in the body.
  function hereDocument(body) {
    let delimiter = 'TIDYD_EOF';
    for (let i = 1; body.includes(delimiter); ++i) delimiter = 'TIDYD_EOF_' + i;
    const text = body.endsWith('\n') ? body : body + '\n';
    return "<<'" + delimiter + "'\n" + text + delimiter + '\n';
  }

  function clientCommand(requestText) {
    if (requestText.includes('\0')) throw new Error('请求中含有 NUL 字符，无法发送');
    return BIN + ' client ' + hereDocument(requestText);
  }

  // One field of a one-line request: a line break would start a second request.
  function field(value) {
    const text = wellFormed(value);
    if (/[\r\n]/.test(text)) throw new Error('内容不能含有换行: ' + JSON.stringify(text));
    return text;
  }

  const line = (...parts) => parts.map(field).join(' ') + '\n';

  let callbacks = 0;

  // The manager's exec: ksu.exec(command, optionsJson, callbackName) calls the named global
  // function with (errno, stdout, stderr).
  function exec(command) {
    return new Promise((resolve, reject) => {
      if (typeof global.ksu === 'undefined' || typeof global.ksu.exec !== 'function') {
        reject(new Error('此页面需要在 KernelSU 或 APatch 管理器中打开'));
        return;
      }
      const name = 'tidyd_exec_' + Date.now() + '_' + ++callbacks;
      global[name] = (errno, stdout, stderr) => {
        delete global[name];
        resolve({ errno: Number(errno), stdout: String(stdout ?? ''), stderr: String(stderr ?? '') });
      };
      try {
        global.ksu.exec(command, '{}', name);
      } catch (e) {
        delete global[name];
        reject(e);
      }
    });
  }

  // Sends the request bytes; the promise holds the daemon's reply text.
  async function send(requestText) {
    const r = await exec(clientCommand(requestText));
    if (r.errno !== 0) throw new Error(r.stderr.trim() || '守护进程无应答 (exit ' + r.errno + ')');
    return r.stdout;
  }

  // A trailing PING gives listings that may be empty a reply to wait for.
  async function sendListing(requestLine) {
    const out = await send(requestLine + 'PING\n');
    if (!out.endsWith('PONG\n')) throw new Error('守护进程应答不完整');
    return out.slice(0, -5);
  }

  // --- replies ---

  const replyWord = (text) => text.split('\n')[0].trim();

  // Blocks of "WORD name n\n" + n bytes, as READ_FILES and the full report carry them.
  function fileBlocks(bytes, start) {
    const files = {};
    let pos = start;
    while (pos < bytes.length) {
      let eol = bytes.indexOf(10, pos);
      if (eol < 0) break;
      const head = decoder.decode(bytes.subarray(pos, eol)).split(' ');
      const n = Number(head[2]);
      if (head[0] !== 'FILE' || head.length !== 3 || !Number.isSafeInteger(n)) break;
      files[head[1]] = decoder.decode(bytes.subarray(eol + 1, eol + 1 + n));
      pos = eol + 1 + n;
    }
    return files;
  }

  function parseContent(reply) {
    const bytes = encoder.encode(reply);
    const eol = bytes.indexOf(10);
    const head = decoder.decode(bytes.subarray(0, eol < 0 ? bytes.length : eol));
    const m = /^CONTENT (\d+)$/.exec(head);
    if (!m) return null;
    return decoder.decode(bytes.subarray(eol + 1, eol + 1 + Number(m[1])));
  }

  const numbers = (words) => words.map(Number);

  // Report lines first (disks, F2FS, memory), then the files it carries.
  function parseReport(reply) {
    const bytes = encoder.encode(reply);
    const report = { lines: {}, files: {} };
    let pos = 0;
    while (pos < bytes.length) {
      const eol = bytes.indexOf(10, pos);
      if (eol < 0) break;
      const words = decoder.decode(bytes.subarray(pos, eol)).split(' ');
      if (words[0] === 'FILE') break;
      report.lines[words[0]] = numbers(words.slice(1));
      pos = eol + 1;
    }
    report.files = fileBlocks(bytes, pos);
    return report;
  }

  function parseDisks(reply) {
    return reply.split('\n').filter((l) => l.startsWith('DISK '))
      .map((l) => { const [total, used, free] = numbers(l.split(' ').slice(1)); return { total, used, free }; });
  }

  function parseWordNumbers(reply) {
    const out = {};
    for (const l of reply.split('\n')) {
      const w = l.split(' ');
      if (w.length === 2) out[w[0]] = Number(w[1]);
    }
    return out;
  }

  // "package items bytes expiry" per line; the name may hold blanks, the figures never do.
  function parseRecycle(reply) {
    const lines = reply.split('\n');
    if (lines[0] !== 'OK') throw new Error('回收站应答: ' + lines[0]);
    const items = [];
    for (const l of lines.slice(1)) {
      const m = /^(.*) (\d+) (\d+) (\d+)$/.exec(l);
      if (m) items.push({ pkg: m[1], items: Number(m[2]), bytes: Number(m[3]), expiry: Number(m[4]) });
    }
    return items;
  }

  function parseSchedule(reply) {
    const due = {};
    for (const l of reply.split('\n')) {
      const [key, when, spec] = l.split('\t');
      if (key && when) due[key] = { due: Number(when), spec: spec || '' };
    }
    return due;
  }

  // key=value text: comments and blank lines skipped, the first occurrence of a key wins.
  function parseConf(text) {
    const values = {};
    for (const raw of (text || '').split('\n')) {
      const l = raw.trim();
      if (!l || l.startsWith('#')) continue;
      const eq = l.indexOf('=');
      if (eq < 0) continue;
      const key = l.slice(0, eq).trim();
      if (!(key in values)) values[key] = l.slice(eq + 1).trim();
    }
    return values;
  }

  // --- requests ---

  const api = {
    BIN, utf8Length, hereDocument, clientCommand, parseConf, parseContent, replyWord,
    ping: async () => replyWord(await send('PING\n')) === 'PONG',
    report: async () => parseReport(await send('REPORT\n')),
    disks: async () => parseDisks(await send('DISK_BOTH\n')),
    f2fsCounts: async () => parseWordNumbers(await send('F2FS_COUNTS\n')),
    scheduleNext: async () => parseSchedule(await sendListing('SCHEDULE_NEXT\n')),
    recycle: async () => parseRecycle(await send('RECYCLE\n')),
    restore: async (pkg) => replyWord(await send(line('RECYCLE_RESTORE', pkg))),
    purge: async (pkg) => replyWord(await send(line('RECYCLE_PURGE', pkg))),
    readFile: async (name) => parseContent(await send(line('READ_FILE', name))),
    readFiles: async (names) => {
      const reply = await send(line('READ_FILES', ...names));
      return fileBlocks(encoder.encode(reply), 0);
    },
    set: async (key, value) => replyWord(await send(line('SET', key, value))),
    sectionSet: async (section, key, value) => replyWord(await send(line('SECTION_SET', section, key, value))),
    upload: async (name, text) => {
      const body = wellFormed(text);
      return replyWord(await send(line('UPLOAD', name, String(utf8Length(body))) + body));
    },
    run: async (task) => replyWord(await send(line('RUN', task))),
    runAll: async () => replyWord(await send('RUN_ALL\n')),
    stop: async () => replyWord(await send('STOP\n')),
  };

  global.tidyd = api;
})(window);
