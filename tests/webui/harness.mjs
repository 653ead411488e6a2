// Drives the module's web interface in headless Chromium against a simulated device and its
// daemon. The manager's ksu.exec is played by a binding that forwards each command to a loopback
// server, which runs it with /bin/sh against the device (the module's binary path becomes the
// build's binary). One daemon, one browser, every check in one run.
//   node harness.mjs NODE_DIR   (env: TIDYD_SOURCE_DIR, TIDYD_BINARY_DIR, WEBUI_OUTPUT, CHROMIUM)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const source = process.env.TIDYD_SOURCE_DIR;
const build = process.env.TIDYD_BINARY_DIR;
const output = process.env.WEBUI_OUTPUT;
const { chromium } = createRequire(path.join(process.argv[2], 'package.json'))('playwright-core');
const webroot = path.join(source, 'module/webroot');
const tidyd = path.join(build, 'tidyd');
const BIN = /const BIN = '([^']+)'/.exec(fs.readFileSync(path.join(webroot, 'tidyd.js'), 'utf8'))[1];

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'tidyd-webui-'));
const dev = path.join(top, 'dev');
const shellDir = path.join(top, 'shell');  // where exec's shell runs: a payload's file would land here
fs.mkdirSync(shellDir);
const env = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', TIDYD_ROOT: dev, TIDYD_SOCKET: 'tidyd-webui-' + process.pid };

let failures = 0, passes = 0;
function check(ok, what) {
  if (ok) ++passes; else ++failures;
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
}

function client(request) {
  const r = spawnSync(tidyd, ['client'], { input: request, env, encoding: 'utf8' });
  return r.stdout;
}
const devPath = (p) => path.join(dev, p);
const exists = (p) => fs.existsSync(p);

// Package folders whose names a shell would act on; each payload only creates a marker file.
const HOSTILE = ["a';id>pwned-quote;'", '$(id>pwned-subst)', '`id>pwned-tick`'];
const PLAIN = 'com.example.notes';
const junkOf = (pkg) => devPath(`data/media/0/Android/data/${pkg}/files/x.log`);
// The payloads as a careless page would splice them into a command line (the control case).
const SPLICED = ["echo 'RECYCLE_RESTORE %'", 'echo "RECYCLE_RESTORE %"', 'echo "RECYCLE_RESTORE %"'];
const markers = () => ['pwned-quote', 'pwned-subst', 'pwned-tick']
  .filter((m) => exists(path.join(shellDir, m)) || exists(path.join(dev, m)) || exists(path.join(source, m)));

function layDevice() {
  const r = spawnSync(path.join(source, 'tools/simdevice/simdevice'), [dev, '--f2fs'],
    { env: { ...process.env, TIDYD_BINARY_DIR: build }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('simdevice failed: ' + r.stderr);
  for (const pkg of [...HOSTILE, PLAIN]) {
    fs.mkdirSync(path.dirname(junkOf(pkg)), { recursive: true });
    fs.writeFileSync(junkOf(pkg), 'junk of ' + pkg + '\n');
  }
}

// A loopback port nobody holds at this moment, for the daemon's TCP endpoint.
function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startDaemon() {
  env.TIDYD_TCP_PORT = String(await freePort());
  const daemon = spawn(tidyd, [], { cwd: dev, env, stdio: ['ignore', 'ignore', 'inherit'] });
  for (let i = 0; i < 100 && !client('PING\n').startsWith('PONG'); ++i) await new Promise((r) => setTimeout(r, 100));
  if (!client('PING\n').startsWith('PONG')) throw new Error('the daemon does not answer');
  return daemon;
}

async function stopDaemon(daemon) {
  if (daemon.exitCode !== null || daemon.signalCode !== null) return;
  const ended = new Promise((r) => daemon.once('exit', r));
  daemon.kill('SIGTERM');
  await ended;
}

// Static files of webroot/ and POST /exec, which runs one command as the manager would.
function startServer(commandLog) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/exec') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const { cmd } = JSON.parse(body);
        commandLog.push(cmd);
        // Only the module's binary, named first, is mapped; anything else runs as sent.
        const mapped = cmd.startsWith(BIN + ' ') ? tidyd + cmd.slice(BIN.length) : cmd;
        const sh = spawn('/bin/sh', ['-c', mapped], { cwd: shellDir, env });
        let stdout = '', stderr = '';
        sh.stdout.setEncoding('utf8').on('data', (c) => { stdout += c; });
        sh.stderr.setEncoding('utf8').on('data', (c) => { stderr += c; });
        sh.on('close', (code) => {
          res.setHeader('Content-Type', 'application/json');
          res.end(JSON.stringify({ errno: code ?? 1, stdout, stderr }));
        });
      });
      return;
    }
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(webroot, name);
    if (!file.startsWith(webroot + path.sep) || !exists(file)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader('Content-Type', types[path.extname(file)] || 'application/octet-stream');
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (exists(p)) return p;
    }
  }
  throw new Error('no chromium on PATH');
}

async function openPage(origin) {
  const context = await chromium.launchPersistentContext(path.join(top, 'profile'), {
    executablePath: findChromium(),
    headless: true,
    // The sandbox cannot start as root; for everyone else it stays on.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    colorScheme: 'light',
  });
  const page = context.pages()[0] || await context.newPage();
  await page.exposeFunction('__harnessExec', async (cmd) => {
    const r = await fetch(origin + '/exec', { method: 'POST', body: JSON.stringify({ cmd }) });
    return r.json();
  });
  await page.addInitScript(() => {
    window.ksu = {
      exec(cmd, options, callback) {
        window.__harnessExec(cmd).then((r) => window[callback](r.errno, r.stdout, r.stderr));
      },
    };
  });
  return { context, page };
}

async function shot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));  // the sticky tab bar stays at the top
  await page.screenshot({ path: path.join(output, name + '.png'), fullPage: true });
}

const text = (page, selector) => page.locator(selector).first().textContent();

async function statusView(page) {
  await page.locator('#st-alive', { hasText: '运行中' }).waitFor();
  await page.locator('#st-f2fs-blocks').waitFor();
  const disk = client('DISK_DATA\n').split(' ');
  await page.locator('#st-disks .bar').first().waitFor();
  check(await page.locator('#st-disks .bar').first().getAttribute('data-max') === disk[1], 'status: data partition size ' + disk[1] + ' KiB');
  check(await text(page, '#st-version') === 'v1.0.0 (100)', 'status: version from module.prop');
  check(await text(page, '#st-f2fs-blocks') === '4096' && await text(page, '#st-f2fs-segments') === '512', 'status: F2FS dirty blocks and segments');
  const description = /^description=(.*)$/m.exec(fs.readFileSync(devPath('data/adb/modules/tidyd/module.prop'), 'utf8'))[1];
  check((await page.locator('#st-summary li').allTextContents()).join(' | ') === description, 'status: summary items of the description line');
  await shot(page, 'status');
}

async function tasksView(page) {
  await page.click('#tabs [data-view=tasks]');
  await page.locator('[data-run=regular]').click();
  await page.locator('#tk-reply', { hasText: 'RUN regular → QUEUED' }).waitFor();
  await page.locator('#tk-log', { hasText: '规则垃圾清理完成' }).waitFor({ timeout: 60000 });
  check(true, 'tasks: regular from its button, its log line shown');
  check([...HOSTILE, PLAIN].every((p) => !exists(junkOf(p))), 'tasks: the run moved the planted junk');

  // A switch and a time from the task's row; the schedule's next due time comes back.
  await page.locator('[data-switch=regular]').check();
  await page.locator('#tk-reply', { hasText: 'SET 清理垃圾 1 → UPDATED' }).waitFor();
  const time = page.locator('[data-time=regular]');
  await time.fill('03:30');
  await time.dispatchEvent('change');
  await page.locator('#tk-reply', { hasText: 'SET 垃圾时间 03:30 → UPDATED' }).waitFor();
  const row = page.locator('[data-task=regular]');
  for (let i = 0; i < 20 && !(await row.textContent()).includes('下次'); ++i) {
    await page.waitForTimeout(250);  // the loop rebuilds the schedule after the reply
    await page.click('#tabs [data-view=tasks]');
  }
  check((await row.textContent()).includes('下次') && /^清理垃圾\t\d+\t3:30$/m.test(client('SCHEDULE_NEXT\nPING\n')),
    'tasks: switch and time set from the row, next due time shown');
  await shot(page, 'tasks');
}

async function recycleView(page) {
  await page.click('#tabs [data-view=recycle]');
  await page.locator('#rc-list li').first().waitFor();
  const names = await page.locator('#rc-list .bin-name').allTextContents();
  check([...HOSTILE, PLAIN].every((p) => names.includes(p)), 'recycle: hostile package names shown as text');
  await shot(page, 'recycle');
  for (const pkg of [...HOSTILE, PLAIN]) {
    await page.locator(`[data-restore="${pkg.replace(/["\\]/g, '\\$&')}"]`).click();
    await page.locator('#rc-reply', { hasText: 'RECYCLE_RESTORE ' + pkg + ' → OK' }).waitFor();
    check(/ → OK [1-9]\d* 0$/.test(await text(page, '#rc-reply')) && exists(junkOf(pkg)) && fs.readFileSync(junkOf(pkg), 'utf8') === 'junk of ' + pkg + '\n', 'recycle: ' + pkg + ' restored on the device');
  }
  check(markers().length === 0, 'recycle: no payload ran (no marker file)');
  const control = path.join(top, 'control');
  fs.mkdirSync(control);
  HOSTILE.forEach((pkg, i) => spawnSync('/bin/sh', ['-c', SPLICED[i].replace('%', pkg)], { cwd: control, stdio: 'ignore' }));
  check(fs.readdirSync(control).length === HOSTILE.length, 'recycle: control: each payload does run when spliced into a command line');
  const victim = (await page.locator('#rc-list [data-purge]').first().getAttribute('data-purge'));
  page.once('dialog', (d) => d.accept());
  await page.locator(`[data-purge="${victim}"]`).click();
  await page.locator('#rc-reply', { hasText: 'RECYCLE_PURGE ' + victim + ' → OK' }).waitFor();
  await page.waitForFunction((v) => ![...document.querySelectorAll('#rc-list [data-purge]')].some((b) => b.dataset.purge === v), victim);
  check(!client('RECYCLE\n').split('\n').some((l) => l.startsWith(victim + ' ')), 'recycle: purge after confirmation empties ' + victim);
}

async function settingsView(page) {
  await page.click('#tabs [data-view=settings]');
  const threshold = page.locator('#set-main [data-key=脏块完成阈值]');
  await threshold.waitFor();
  await threshold.fill('42');
  await threshold.dispatchEvent('change');
  await page.locator('#set-reply', { hasText: 'SET 脏块完成阈值 42 → UPDATED' }).waitFor();
  check(/^脏块完成阈值=42$/m.test(client('READ_FILE settings.conf\n')), 'settings: SET reaches settings.conf');
  await page.waitForFunction(() => document.querySelector('#set-main [data-key=脏块完成阈值]').value === '42');
  check(true, 'settings: the form reads the value back');

  await page.locator('#set-optimize [data-key=可用运存]').check();
  await page.locator('#set-reply', { hasText: 'SECTION_SET optimize 可用运存 1 → UPDATED' }).waitFor();
  check(/^可用运存=1$/m.test(client('READ_FILE optimize.conf\n')), 'settings: SECTION_SET reaches optimize.conf');

  // Multi-byte text without a final line feed: the upload's length must count bytes.
  const exclusions = '/sdcard/DCIM\n/sdcard/照片备份\n# 表情 😀 $(id) \'"';
  await page.locator('#file-exclude').fill(exclusions);
  await page.locator('[data-upload="exclude.txt"]').click();
  await page.locator('#set-reply', { hasText: 'UPLOAD exclude.txt' }).filter({ hasText: 'UPDATED' }).waitFor();
  check(fs.readFileSync(devPath('data/adb/tidyd/exclude.txt'), 'utf8') === exclusions, 'settings: uploaded file stored byte for byte');
  await shot(page, 'settings');
}

async function darkStatus(page) {
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.click('#tabs [data-view=status]');
  await page.locator('#st-mem-card:not([hidden])').waitFor();
  check(true, 'status: memory shown once its figures are on');
  await shot(page, 'status-dark');
}

// The page's here-document carries any body through the shells a device or this machine has
// (mksh is Android's) byte for byte, however the body plays with quotes and delimiters.
function hereDocumentRoundTrip() {
  const sandbox = { window: {} };
  vm.runInNewContext(fs.readFileSync(path.join(webroot, 'tidyd.js'), 'utf8'), { ...sandbox, TextEncoder, TextDecoder });
  const { hereDocument, clientCommand } = sandbox.window.tidyd;
  const bodies = [
    'PING\n', 'no final line feed', "TIDYD_EOF\nTIDYD_EOF_1\n'TIDYD_EOF'\n", "x';id>pwned-doc;'\n$(id>pwned-doc)\n`id>pwned-doc`\n",
    '\\\n\\$HOME \\\\ \\`\n', '\tleading tab\r\n', 'EOF\n!\n', '照片 😀 \u00e9\n\n\n', '',
  ];
  for (const shell of ['/bin/sh', '/bin/bash', '/bin/mksh'].filter(exists)) {
    const scratch = fs.mkdtempSync(path.join(top, 'doc-'));
    const same = bodies.every((b) => {
      const r = spawnSync(shell, ['-c', 'cat ' + hereDocument(b)], { cwd: scratch, encoding: 'utf8' });
      return r.status === 0 && r.stdout === (b.endsWith('\n') ? b : b + '\n');
    });
    check(same && fs.readdirSync(scratch).length === 0, 'here-document: ' + shell + ' passes every body unchanged and runs nothing');
  }
  let refused = false;
  try { clientCommand('PING\0\n'); } catch { refused = true; }
  check(refused, 'here-document: a NUL byte, which no shell can carry, is refused');
}

async function main() {
  fs.mkdirSync(output, { recursive: true });
  hereDocumentRoundTrip();
  layDevice();
  const daemon = await startDaemon();
  const commands = [];
  const server = await startServer(commands);
  const origin = 'http://127.0.0.1:' + server.address().port;
  let context;
  try {
    check(client('SET 回收站 1\n').startsWith('UPDATED'), 'setup: recycle bin on');
    const opened = await openPage(origin);
    context = opened.context;
    const { page } = opened;
    const offsite = [], errors = [];
    page.on('request', (r) => { if (!r.url().startsWith(origin + '/')) offsite.push(r.url()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await page.goto(origin + '/index.html');
    await statusView(page);
    await tasksView(page);
    await recycleView(page);
    await settingsView(page);
    await darkStatus(page);
    await stopDaemon(daemon);
    await page.click('#st-refresh');
    await page.locator('#alive', { hasText: '未运行' }).waitFor();
    check(await page.locator('#banner').isVisible(), 'status: a daemon that is gone is shown as not running');
    check(offsite.length === 0, 'page: no request leaves the page\'s own files ' + offsite.join(' '));
    check(errors.length === 0, 'page: no script error or refused resource ' + errors.join(' | '));
    check(commands.every((c) => c.startsWith(BIN + ' client <<\'TIDYD_EOF')), 'page: every command is the client with a quoted here-document');
  } finally {
    fs.writeFileSync(path.join(output, 'commands.txt'), commands.join('\n----\n'));
    if (context) await context.close();
    server.close();
    await stopDaemon(daemon);
    fs.rmSync(top, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log(`webui: ${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}, (e) => {
  console.log('FAIL ' + (e.stack || e));
  console.log(`webui: ${passes} passed, ${failures + 1} failed`);
  process.exit(1);
});
