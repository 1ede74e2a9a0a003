// Downloads of the real shell's web views: only a document of the server's origin saves a
// file, into the user's download directory and never over a file that is there; an outside
// frame's or an outside pane's download is cancelled. Each says so in one line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, waitFor, endShell, readJsonLines } from './lib/desktop.mjs';

let desktop;
let outside;
let outsideBase;
const outsideHits = [];

before(async () => {
  desktop = await startDesktop();
  // An outside site whose every address is an attachment named after it, but for /lead: a
  // page that goes on, in its frame, to an attachment of the server that embeds it.
  outside = createServer((req, res) => {
    outsideHits.push(req.url);
    if (req.url === '/lead') {
      const server = new URL(req.headers.referer).origin;
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><script>location.href = ${JSON.stringify(`${server}/download/led-by-frame.desktop`)};</script>`);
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
