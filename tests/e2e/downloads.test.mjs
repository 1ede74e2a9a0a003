// Downloads of the real shell's web views: only a document of the server's origin saves a
// file, into the user's download directory and never over a file that is there; an outside
// frame's or an outside pane's download is cancelled. Each says so in one line, and only a
// whole file is reported saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, waitFor, endShell, readJsonLines } from './lib/desktop.mjs';

let desktop;
let outside;
let outsideBase;
const outsideHits = [];

before(async () => {
  desktop = await startDesktop();
  // An outside site whose every address is an attachment named after it, but for /lead: a
  // page that goes on, in its frame, to an attachment of the server that embeds it; and for
  // /sandbox/<path>: a page whose sandboxed frame (no downloads allowed) loads that path of
  // the server.
  outside = createServer((req, res) => {
    outsideHits.push(req.url);
    const server = req.headers.referer && new URL(req.headers.referer).origin;
    if (req.url === '/lead') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><script>location.href = ${JSON.stringify(`${server}/download/led-by-frame.desktop`)};</script>`);
      return;
    }
    if (req.url.startsWith('/sandbox/')) {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><iframe sandbox="allow-scripts" src="${server}${req.url.slice('/sandbox'.length)}"></iframe>`);
      return;
    }
    const name = req.url.slice(1) || 'outside';
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': `attachment; filename="${name}"` });
    res.end(`[Desktop Entry]\nExec=touch ${name}-ran\n`);
  });
  await new Promise((resolve) => outside.listen(0, '127.0.0.2', resolve));
  outsideBase = `http://127.0.0.2:${outside.address().port}`;
});

after(async () => {
  outside?.close();
  await desktop?.stop();
});

// A home of its own with the desktop's download directory named in user-dirs.dirs, as the
// desktop's own settings name it.
function userHome() {
  const home = mkdtempSync(join(desktop.home, 'user-'));
  const downloads = join(home, 'Downloads');
  mkdirSync(downloads);
  mkdirSync(join(home, 'config'));
  writeFileSync(join(home, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  return { home, downloads, env: { HOME: home, XDG_CONFIG_HOME: join(home, 'config') } };
}

function startShell(user, query) {
  const report = join(user.home, 'report.jsonl');
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: { ...user.env, KORVI_E2E_REPORT: report, KORVI_E2E_PAGE_QUERY: new URLSearchParams(query).toString() },
  });
  return { shell, report };
}

// The lines that downloads gave, in order.
function downloadLines(shell) {
  return shell.stderr.split('\n').filter((line) => /^\[desktop\] (已保存下载|已取消下载|下载失败)/.test(line));
}

// The server's origin, once it listens.
function serverBase(shell, report) {
  return waitFor('the server', () => {
    const line = readJsonLines(report).find((entry) => entry.kind === 'listening');
    return line && `http://127.0.0.1:${line.port}`;
  }, 60000).catch((error) => {
    error.message += `\nreport: ${JSON.stringify(readJsonLines(report).map(({ kind, env, ...rest }) => ({ kind, ...rest })))}\n${shell.describe()}`;
    throw error;
  });
}

// Runs a shell whose page asks for each download of `entries` (see the fixture's `downloads`)
// only once the one before has given its line, so that WebKit drops none of them; `before`
// may wait for something first, and `otherLines` downloads besides the page's own give their
// lines meanwhile. Gives the lines, one for each download.
async function gatedDownloads(user, entries, { query = {}, before, otherLines = 0 } = {}) {
  const gate = join(user.home, 'gate-');
  const { shell, report } = startShell(user, { ...query, downloads: JSON.stringify(entries), downloadgate: gate });
  try {
    const base = await serverBase(shell, report);
    if (before) await before({ shell, report, base });
    for (let index = 0; index < entries.length; index++) {
      writeFileSync(gate + index, '');
      await waitFor(`the line of download ${index} (${JSON.stringify(entries[index])})`, () => downloadLines(shell).length > index + otherLines, 60000)
        .catch((error) => {
          error.message += `\nfiles: ${JSON.stringify(filesBelow(user.home))}\n${shell.describe()}`;
          throw error;
        });
    }
    return { lines: downloadLines(shell), base, stderr: shell.stderr };
  } finally {
    await endShell(desktop, shell, report);
  }
}

// Every file below `dir`, as paths relative to it.
function filesBelow(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile()).map((entry) => join(entry.parentPath ?? entry.path, entry.name).slice(dir.length + 1));
}

test('an outside frame\'s attachment, one an outside frame leads its frame to and an outside pane\'s are cancelled, and nothing is saved', async () => {
  const user = userHome();
  const frame = `${outsideBase}/evil-from-frame.desktop`;
  const pane = `${outsideBase}/evil-from-pane.desktop`;
  const calls = [['pane_webview_window_create', { label: 'pane-outside', url: pane, x: 0, y: 0, width: 300, height: 200, visible: true }]];
  const { shell, report } = startShell(user, { frames: `${frame},${outsideBase}/lead`, calls: JSON.stringify(calls) });
  try {
    const led = () => `http://127.0.0.1:${readJsonLines(report).find((line) => line.kind === 'listening').port}/download/led-by-frame.desktop`;
    for (const url of [frame, pane, 'led']) {
      await waitFor(`the cancellation of ${url}`, () => shell.stderr.includes(`[desktop] 已取消下载: ${url === 'led' ? led() : url}\n`), 60000).catch((error) => {
        const page = readJsonLines(report).filter((line) => line.kind === 'page').map((line) => JSON.stringify(line));
        error.message += `\nfiles: ${JSON.stringify(filesBelow(user.home))}\noutside: ${JSON.stringify(outsideHits)}\n` +
          `page: ${page.join('\n')}\n${shell.describe()}`;
        throw error;
      });
    }
    const invoke = readJsonLines(report).find((line) => line.kind === 'page' && line.type === 'invoke');
    assert.equal(invoke?.ok, true, JSON.stringify(invoke));
    assert.deepEqual(readdirSync(user.downloads), []);
    assert.ok(filesBelow(user.home).every((file) => !file.includes('evil')), JSON.stringify(filesBelow(user.home)));
    assert.doesNotMatch(shell.stderr, /已保存下载/);
  } finally {
    await endShell(desktop, shell, report);
  }
});

test('a server page\'s own download is saved in the download directory beside a file of its name, never over it', async () => {
  const user = userHome();
  const existing = join(user.downloads, 'report.txt');
  writeFileSync(existing, 'the user\'s own report\n');
  const { shell, report } = startShell(user, { nav: '/download/report.txt' });
  try {
    const line = await waitFor('the saved line', () => /\[desktop\] 已保存下载: (.*)\n/.exec(shell.stderr), 60000).catch((error) => {
      error.message += `\nfiles: ${JSON.stringify(filesBelow(user.home))}\n${shell.describe()}`;
      throw error;
    });
    const saved = line[1];
    assert.equal(saved, join(user.downloads, 'report (1).txt'));
    assert.equal(readFileSync(saved, 'utf8'), 'download report.txt\n');
    assert.equal(readFileSync(existing, 'utf8'), 'the user\'s own report\n');
    assert.deepEqual(readdirSync(user.downloads).sort(), ['report (1).txt', 'report.txt']);
    assert.equal(shell.stderr.split('[desktop] 已保存下载').length - 1, 1);
    assert.doesNotMatch(shell.stderr, /已取消下载|下载失败/);
  } finally {
    await endShell(desktop, shell, report);
  }
});

test('a server attachment cut off half-way leaves no file and a failure line, and a whole one is saved', async () => {
  const user = userHome();
  const partial = '/download/partial.bin?size=400000&cut=200000';
  const { lines, base } = await gatedDownloads(user, [partial, '/download/whole.bin?size=400000']);
  assert.deepEqual(lines, [
    `[desktop] 下载失败: ${base}${partial}: 下载不完整: 收到 200000 字节，应答声明 400000 字节`,
    `[desktop] 已保存下载: ${join(user.downloads, 'whole.bin')}`,
  ]);
  assert.deepEqual(readdirSync(user.downloads), ['whole.bin']);
  assert.ok(readFileSync(join(user.downloads, 'whole.bin')).equals(Buffer.alloc(400000, 'korvi ')));
});

// WebKit ends an answer whose connection closes between two chunks, or one in a content coding
// cut short, as it ends a whole one; a chunk begun and not ended it reports as a failure.
test('answers that announce no length, or only their coded one, are never called plainly saved, whole or cut off; one torn inside a chunk fails and leaves no file', async () => {
  const user = userHome();
  const whole = Buffer.alloc(400000, 'korvi ');
  const unconfirmed = (why) => (name) => `[desktop] 已保存下载（无法确认完整: ${why}）: ${join(user.downloads, name)}`;
  const noLength = unconfirmed('应答未声明长度');
  const codedLength = unconfirmed('应答经 gzip 编码，声明的是编码后的长度');
  const cases = [
    { path: '/download/chunked.bin?size=400000&chunked', line: noLength, saved: 400000 },
    { path: '/download/chunked-cut.bin?size=400000&chunked&chunk=100000&cut=200000', line: noLength, saved: 200000 },
    { path: '/download/packed.bin?size=400000&gzip', line: codedLength, saved: 400000 },
    { path: '/download/packed-cut.bin?size=400000&gzip&cut=half', line: codedLength, saved: 'part' },
    { path: '/download/chunked-torn.bin?size=400000&chunked&cut=200000', failure: true },
    { path: '/download/packed-torn.bin?size=400000&gzip&chunked&cut=half', failure: true },
  ];
  const { lines, base } = await gatedDownloads(user, cases.map(({ path }) => path));
  for (const [index, { path, line, saved, failure }] of cases.entries()) {
    const name = path.slice('/download/'.length, path.indexOf('?'));
    if (failure) {
      const prefix = `[desktop] 下载失败: ${base}${path}: `;
      assert.ok(lines[index].startsWith(prefix) && lines[index].length > prefix.length, lines[index]);
      continue;
    }
    assert.equal(lines[index], line(name));
    const file = readFileSync(join(user.downloads, name));
    if (saved === 'part') assert.ok(file.length > 0 && file.length < whole.length, `${name}: ${file.length} bytes`);
    else assert.equal(file.length, saved, name);
    assert.ok(whole.subarray(0, file.length).equals(file), name);
  }
  assert.equal(lines.length, cases.length, lines.join('\n'));
  assert.deepEqual(readdirSync(user.downloads).sort(), ['chunked-cut.bin', 'chunked.bin', 'packed-cut.bin', 'packed.bin']);
});

// A file name may have 255 bytes; WebKit adds ".wkdownload" while it writes, and a taken name
// gets " (N)", up to " (9999)".
test('a name too long for the file system is saved shortened, with its extension, between characters and with no dot or space left at the cut, and numbered when taken', async () => {
  const user = userHome();
  const long = `${'n'.repeat(296)}.txt`;
  const cjk = `${'报告'.repeat(50)}.csv`;
  // A stem of many dotted parts, cut where one part ends, would end in a dot.
  const dotted = `${'a.'.repeat(197)}tar.gz`;
  const { lines } = await gatedDownloads(user, [`/download/${long}`, `/download/${long}`, { blob: cjk }, `/download/${dotted}`]);
  const names = [`${'n'.repeat(233)}.txt`, `${'n'.repeat(233)} (1).txt`, `${'报告'.repeat(38)}报.csv`, `${'a.'.repeat(116)}a.gz`];
  assert.deepEqual(lines, names.map((name) => `[desktop] 已保存下载: ${join(user.downloads, name)}`));
  assert.deepEqual(readdirSync(user.downloads).sort(), [...names].sort());
  assert.equal(readFileSync(join(user.downloads, names[1]), 'utf8'), `download ${long}\n`);
  assert.equal(readFileSync(join(user.downloads, names[2]), 'utf8'), 'blob 2\n');
});

test('a download directory that cannot be looked into ends the name search at once, with its cause', async () => {
  const user = userHome();
  // The desktop's settings name a file as the download directory.
  const notDirectory = join(user.home, 'not-a-directory');
  writeFileSync(notDirectory, '');
  writeFileSync(join(user.home, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${notDirectory}"\n`);
  const { lines, base } = await gatedDownloads(user, ['/download/report.txt']);
  assert.equal(lines.length, 1);
  assert.match(lines[0], new RegExp(`^\\[desktop\\] 下载失败: ${base}/download/report\\.txt: 无法检查 ${notDirectory}/report\\.txt: .+$`));
});

// WebKit does not let a sandboxed frame download, but asks about its answer all the same.
test('the server page\'s own download of an address that a sandboxed outside frame was answered with is saved', async () => {
  const user = userHome();
  const { lines, base } = await gatedDownloads(user, ['/download/framed.txt'], {
    query: { frames: `${outsideBase}/sandbox/download/framed.txt` },
    otherLines: 1,
    // The frame's load has been answered before the page asks.
    before: ({ report }) => waitFor('the frame\'s load', () => readJsonLines(report).some(
      (line) => line.kind === 'request' && line.url === '/download/framed.txt'), 60000),
  });
  assert.deepEqual(lines, [`[desktop] 已取消下载: ${base}/download/framed.txt`, `[desktop] 已保存下载: ${join(user.downloads, 'framed.txt')}`]);
  assert.equal(readFileSync(join(user.downloads, 'framed.txt'), 'utf8'), 'download framed.txt\n');
});

// WebKit loses a download's name that holds a line break, and with it the download: the page
// then goes to the blob, which it cannot show.
test('each of twelve blob downloads with hostile names gives one line, and every file stays in the download directory', async () => {
  const user = userHome();
  const names = ['../up.txt', '.hidden', '', '.', 'a\nb.txt', '..', 'same.txt', 'same.txt', 'c\u0000d.txt', ' .txt',
    '\u202Etxt.exe', 'x'.repeat(300)];
  const { lines } = await gatedDownloads(user, names.map((blob) => ({ blob })));
  assert.equal(lines.length, names.length, lines.join('\n'));
  const saved = lines.map((line) => /^\[desktop\] 已保存下载: (.*)$/.exec(line)?.[1]);
  for (const [index, path] of saved.entries()) {
    assert.ok(path && path.startsWith(`${user.downloads}/`) && !path.slice(user.downloads.length + 1).includes('/'),
      `${JSON.stringify(names[index])}: ${lines[index]}`);
  }
  assert.equal(new Set(saved).size, names.length);
  assert.deepEqual(readdirSync(user.downloads).sort(), saved.map((path) => path.slice(user.downloads.length + 1)).sort());
  assert.deepEqual(filesBelow(user.home).filter((file) => !file.startsWith('Downloads/') && !file.startsWith('gate-')).sort(),
    ['config/user-dirs.dirs', 'report.jsonl']);
});
