// The four views. Every text from the device goes into the page as text, never as markup.
(function () {
  'use strict';
  const t = window.tidyd;
  const $ = (id) => document.getElementById(id);

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'class') node.className = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  const TRUE_WORDS = ['1', 'on', 'true', 'yes', '开启'];
  const isOn = (v) => TRUE_WORDS.includes(String(v ?? '').trim().toLowerCase());

  function bytesText(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
    return (i === 0 ? String(n) : n.toFixed(n < 10 ? 2 : 1)) + ' ' + units[i];
  }
  const kibText = (kib) => bytesText(kib * 1024);
  const timeText = (epoch) => new Date(epoch * 1000).toLocaleString('zh-CN', { hour12: false });

  // A filled track; `warn` marks a nearly full one (space, memory), not a large count.
  function bar(label, value, max, detail, warn = true) {
    const pct = max > 0 ? Math.min(100, (value / max) * 100) : 0;
    const fill = el('div', { class: 'fill' + (warn && pct > 90 ? ' high' : '') });
    fill.style.width = pct.toFixed(1) + '%';  // through the style object: inline style attributes are refused
    return el('div', { class: 'bar', 'data-value': String(value), 'data-max': String(max) },
      el('div', { class: 'label' }, el('span', {}, label), el('span', {}, detail)), el('div', { class: 'track' }, fill));
  }

  function showError(e) {
    const b = $('banner');
    b.textContent = String(e && e.message ? e.message : e);
    b.hidden = false;
  }
  const clearError = () => { $('banner').hidden = true; };

  // --- status ---

  const STAT_LABELS = {
    trash: '清理垃圾', empty_files: '空文件', empty_dirs: '空文件夹', guilei_files: '文件归类',
    database: '优化数据库', process: '冻结进程', warmup_n: '极速唤醒', total_cleaned_gb: '清理脏块 (GB)',
    last_cleaned_gb: '上次清理脏块 (GB)', total_cleaned_segments: '清理脏段', neicun: '总共清理空间',
    td_neicun: '今日清理空间', warmup_saved_ms: '规避卡顿 (ms)', warmup_mb: '预热换回 (MB)', ram_freed_mb: '运存释放 (MB)',
  };
  // Counters of cleaned items per task: the ones worth comparing side by side.
  const CLEANED = ['trash', 'empty_files', 'empty_dirs', 'guilei_files', 'database'];

  function renderDisks(disks) {
    const box = $('st-disks');
    box.replaceChildren();
    const names = ['数据分区', '全部分区'];
    disks.forEach((d, i) => {
      box.append(bar(names[i] || '分区', d.used, d.total,
        '已用 ' + kibText(d.used) + ' / 共 ' + kibText(d.total) + '，可用 ' + kibText(d.free)));
    });
    if (!disks.length) box.append(el('p', { class: 'hint' }, '没有磁盘数据'));
  }

  function renderF2fs(counts) {
    const blocks = counts.F2FS_DIRTY_BLOCKS || 0, segments = counts.F2FS_DIRTY_SEGMENTS || 0;
    $('st-f2fs-card').hidden = !(blocks || segments);
    $('st-f2fs').replaceChildren(el('dt', {}, '脏块'), el('dd', { id: 'st-f2fs-blocks' }, String(blocks)),
      el('dt', {}, '脏段'), el('dd', { id: 'st-f2fs-segments' }, String(segments)));
  }

  function renderMemory(mem) {
    $('st-mem-card').hidden = !mem;
    if (!mem) return;
    const [avail, total, swapFree, swapTotal] = mem;
    const box = $('st-mem');
    box.replaceChildren(bar('运存', total - avail, total, '可用 ' + kibText(avail) + ' / 共 ' + kibText(total)));
    if (swapTotal) box.append(bar('交换', swapTotal - swapFree, swapTotal, '可用 ' + kibText(swapFree) + ' / 共 ' + kibText(swapTotal)));
  }

  function renderStats(stats) {
    const box = $('st-stats');
    box.replaceChildren();
    const max = Math.max(1, ...CLEANED.map((k) => Number(stats[k]) || 0));
    for (const k of CLEANED) box.append(bar(STAT_LABELS[k], Number(stats[k]) || 0, max, String(Number(stats[k]) || 0), false));
    const rest = el('dl', { class: 'facts' });
    for (const [k, v] of Object.entries(stats)) {
      if (CLEANED.includes(k) || k.startsWith('last_run_')) continue;
      rest.append(el('dt', {}, STAT_LABELS[k] || k), el('dd', {}, v));
    }
    if (rest.childElementCount) box.append(rest);
  }

  async function refreshStatus() {
    clearError();
    const [alive, prop, disks, f2fs, report] = await Promise.allSettled(
      [t.ping(), t.readFile('module.prop'), t.disks(), t.f2fsCounts(), t.report()]);
    const up = alive.status === 'fulfilled' && alive.value;
    $('alive').textContent = up ? '运行中' : '未运行';
    $('alive').className = 'pill ' + (up ? 'good' : 'bad');
    $('st-alive').textContent = up ? '运行中 (PONG)' : '无应答';
    if (!up) showError(alive.reason || '守护进程无应答');
    const module = t.parseConf(prop.value || '');
    $('st-version').textContent = module.version ? module.version + ' (' + (module.versionCode || '?') + ')' : '未知';
    const summary = $('st-summary');
    summary.replaceChildren(...(module.description || '').split(' | ').filter(Boolean).map((s) => el('li', {}, s)));
    if (disks.status === 'fulfilled') renderDisks(disks.value);
    if (f2fs.status === 'fulfilled') renderF2fs(f2fs.value);
    if (report.status === 'fulfilled') {
      renderMemory(report.value.lines.MEM_AVAIL);
      renderStats(t.parseConf(report.value.files.stats));
    }
  }

  // --- tasks ---

  // id, name, and for the scheduled ones the switch and time keys of settings.conf.
  const TASKS = [
    ['regular', '常规清理', '清理垃圾', '垃圾时间'], ['empty', '空文件清理', '清理空文件', '空文件时间'],
    ['f2fs', '脏块清理', '清理脏块', '脏块检查时间'], ['qq', 'QQ 清理', 'QQ清理', 'QQ时间'],
    ['wx', '微信清理', '微信清理', '微信时间'], ['dy', '短视频清理', '短视频清理', '短视频时间'],
    ['app', '应用缓存清理', '应用缓存清理', '应用缓存时间'], ['system', '系统缓存清理', '系统缓存清理', '系统缓存时间'],
    ['scan', '扫描清理', '扫描清理', '扫描时间'], ['guilei', '文件归类', '文件归类', '归类时间'],
    ['database', '数据库优化', '数据库优化', '数据库时间'], ['logcat', 'logcat 清理', 'logcat清理', 'logcat时间'],
    ['dex2', '应用编译'], ['mediascan', '媒体扫描'], ['mediadel', '媒体清理'], ['wyy', '网易云音乐'],
  ];

  const say = (id, what, reply) => { $(id).textContent = what + ' → ' + reply; };

  async function attempt(id, what, action) {
    try {
      say(id, what, await action());
    } catch (e) {
      say(id, what, e.message || e);
    }
  }

  function taskItem([id, name, switchKey, timeKey], settings, due, stats) {
    const runButton = el('button', { class: 'primary', 'data-run': id, onclick: () => runTask(id) }, '运行');
    const meta = el('div', { class: 'task-meta' });
    if (switchKey) {
      const box = el('input', { type: 'checkbox', 'data-switch': id, checked: isOn(settings[switchKey]) });
      box.addEventListener('change', () => attempt('tk-reply', 'SET ' + switchKey + ' ' + (box.checked ? 1 : 0),
        async () => { const r = await t.set(switchKey, box.checked ? '1' : '0'); loadTasks(); return r; }));
      const time = el('input', { type: 'text', 'data-time': id, value: settings[timeKey] || '', placeholder: '分钟或 HH:MM' });
      time.addEventListener('change', () => attempt('tk-reply', 'SET ' + timeKey + ' ' + time.value,
        async () => { const r = await t.set(timeKey, time.value); loadTasks(); return r; }));
      meta.append(el('label', {}, box, ' 定时'), el('label', {}, '时间 ', time));
      const next = due[switchKey];
      meta.append(el('span', {}, next ? '下次 ' + timeText(next.due) : '未排定'));
    }
    const last = stats['last_run_' + id];
    if (last) meta.append(el('span', {}, '上次 ' + last));
    return el('li', { 'data-task': id },
      el('div', { class: 'task-head' }, el('span', { class: 'task-name' }, name, el('small', {}, ' ' + id)), runButton),
      meta);
  }

  async function loadTasks() {
    clearError();
    try {
      const [files, due] = await Promise.all([t.readFiles(['settings.conf', 'stats']), t.scheduleNext()]);
      const settings = t.parseConf(files['settings.conf']);
      const stats = t.parseConf(files.stats);
      $('tk-list').replaceChildren(...TASKS.map((task) => taskItem(task, settings, due, stats)));
    } catch (e) {
      showError(e);
    }
    refreshLog();
  }

  // The log is followed from a run's start until it has been quiet for a while.
  const QUIET_MS = 15000, POLL_MS = 1500;
  let lastLog = null, lastChange = 0, polling = null;

  async function refreshLog() {
    try {
      const text = (await t.readFile('log.md')) ?? '';
      if (text !== lastLog) { lastLog = text; lastChange = Date.now(); }
      const pre = $('tk-log');
      pre.textContent = text.split('\n').slice(-60).join('\n');
      pre.scrollTop = pre.scrollHeight;
    } catch (e) {
      $('tk-log').textContent = String(e.message || e);
    }
  }

  function followLog() {
    lastChange = Date.now();
    if (polling) return;
    $('tk-log-state').textContent = '刷新中…';
    polling = setInterval(async () => {
      await refreshLog();
      if (Date.now() - lastChange > QUIET_MS) {
        clearInterval(polling);
        polling = null;
        $('tk-log-state').textContent = '';
        loadTasks();
      }
    }, POLL_MS);
  }

  async function runTask(id) {
    await attempt('tk-reply', 'RUN ' + id, () => t.run(id));
    followLog();
  }

  // --- recycle bin ---

  function binItem(entry) {
    // Items of no package are listed with an empty name and addressed as "-".
    const pkg = entry.pkg === '' ? '-' : entry.pkg;
    const label = pkg === '-' ? '（无所属应用）' : pkg;
    const restore = el('button', { class: 'primary', onclick: () => attempt('rc-reply', 'RECYCLE_RESTORE ' + pkg,
      async () => { const r = await t.restore(pkg); loadRecycle(); return r; }) }, '恢复');
    const purge = el('button', { class: 'danger', onclick: () => {
      if (!window.confirm('彻底删除 ' + label + ' 的 ' + entry.items + ' 个项目？此操作无法撤销。')) return;
      attempt('rc-reply', 'RECYCLE_PURGE ' + pkg, async () => { const r = await t.purge(pkg); loadRecycle(); return r; });
    } }, '清除');
    restore.dataset.restore = pkg;
    purge.dataset.purge = pkg;
    return el('li', {},
      el('div', { class: 'bin-head' }, el('span', { class: 'bin-name' }, label), el('span', { class: 'bin-actions' }, restore, purge)),
      el('div', { class: 'bin-meta' }, el('span', {}, entry.items + ' 项'), el('span', {}, bytesText(entry.bytes)),
        el('span', {}, '到期 ' + timeText(entry.expiry))));
  }

  async function loadRecycle() {
    clearError();
    try {
      const entries = await t.recycle();
      $('rc-list').replaceChildren(...entries.map(binItem));
      $('rc-empty').hidden = entries.length > 0;
    } catch (e) {
      showError(e);
    }
  }

  // --- settings ---

  const BOOL = 'bool';
  const FORMS = {
    main: { file: 'settings.conf', keys: [['通知', BOOL], ['回收站', BOOL], ['SQLite额外优化', BOOL],
      ['脏块模式', ['0', '1']], ['脏块完成阈值', 'int'], ['脏段完成阈值', 'int'], ['统计清零', 'int']] },
    suppress: { file: 'suppress.conf', keys: [['开关', BOOL], ['压制方式', ['冻结', '杀死']], ['深度压制', ['0', '1', '2']],
      ['检查间隔', 'int'], ['运存阈值', 'int']] },
    optimize: { file: 'optimize.conf', keys: [['开关', BOOL], ['运存压制', BOOL], ['极速唤醒', BOOL], ['可用运存', BOOL],
      ['运行时长', 'int'], ['GC冷却', 'int'], ['回收冷却', 'int']] },
    redirect: { file: 'redirect.conf', keys: [['开关', BOOL]] },
  };

  function control(kind, value) {
    if (kind === BOOL) return el('input', { type: 'checkbox', checked: isOn(value) });
    if (Array.isArray(kind)) {
      const s = el('select', {}, ...kind.map((o) => el('option', { value: o }, o)));
      s.value = kind.includes(value) ? value : '';
      return s;
    }
    return el('input', { type: 'text', inputmode: 'numeric', value: value ?? '' });
  }

  function buildForm(section, values) {
    const form = $('set-' + section);
    const spec = FORMS[section];
    form.querySelectorAll('.field').forEach((f) => f.remove());
    for (const [key, kind] of spec.keys) {
      const input = control(kind, values[key]);
      input.dataset.key = key;
      input.addEventListener('change', () => {
        const value = kind === BOOL ? (input.checked ? '1' : '0') : input.value;
        const words = section === 'main' ? ['SET', key, value] : ['SECTION_SET', section, key, value];
        attempt('set-reply', words.join(' '), async () => {
          const r = section === 'main' ? await t.set(key, value) : await t.sectionSet(section, key, value);
          await loadSettings();  // shows what the file now holds
          return r;
        });
      });
      form.append(el('div', { class: 'field' }, el('label', {}, key), input));
    }
  }

  async function loadSettings() {
    clearError();
    try {
      const names = Object.values(FORMS).map((f) => f.file);
      const [files, rules, exclude] = await Promise.all([t.readFiles(names), t.readFile('rules.txt'), t.readFile('exclude.txt')]);
      for (const [section, spec] of Object.entries(FORMS)) buildForm(section, t.parseConf(files[spec.file]));
      if (document.activeElement !== $('file-rules')) $('file-rules').value = rules ?? '';
      if (document.activeElement !== $('file-exclude')) $('file-exclude').value = exclude ?? '';
    } catch (e) {
      showError(e);
    }
  }

  document.querySelectorAll('[data-upload]').forEach((button) => {
    button.addEventListener('click', () => {
      const name = button.dataset.upload;
      const text = $(button.dataset.source).value;
      attempt('set-reply', 'UPLOAD ' + name + ' (' + t.utf8Length(text) + ' 字节)', async () => {
        const r = await t.upload(name, text);
        await loadSettings();  // shows what the file now holds
        return r;
      });
    });
  });
  document.querySelectorAll('form').forEach((f) => f.addEventListener('submit', (e) => e.preventDefault()));

  // --- navigation ---

  const LOADERS = { status: refreshStatus, tasks: loadTasks, recycle: loadRecycle, settings: loadSettings };

  function show(view) {
    document.querySelectorAll('#tabs button').forEach((b) => b.classList.toggle('active', b.dataset.view === view));
    document.querySelectorAll('.view').forEach((v) => { v.hidden = v.id !== 'view-' + view; });
    LOADERS[view]();
  }

  document.querySelectorAll('#tabs button').forEach((b) => b.addEventListener('click', () => show(b.dataset.view)));
  $('st-refresh').addEventListener('click', refreshStatus);
  $('tk-run-all').addEventListener('click', async () => { await attempt('tk-reply', 'RUN_ALL', t.runAll); followLog(); });
  $('tk-stop').addEventListener('click', () => attempt('tk-reply', 'STOP', t.stop));
  show('status');
})();
