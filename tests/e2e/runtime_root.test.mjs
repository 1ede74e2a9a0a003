// The real shell on the real payload with a runtime root that others can write to: a runtime
// that another user left there is never run, and a root of the user's own still serves the
// demo application.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import {
  KORVI_BIN, startDesktop, launchShell, waitForWindow, clientGeometry, screenshot, countColour, freePort, waitFor,
} from './lib/desktop.mjs';

const shotsDir = process.env.KORVI_E2E_ARTIFACTS || '/tmp';
const PAYLOAD = join(dirname(KORVI_BIN), 'payload');
const NOBODY = 65534;
const ERROR_TITLE = [0xff, 0x8a, 0x8a];
const SPINNER_TOP = [0x7c, 0x9c, 0xff];
const DEMO_BUTTON = [0x1c, 0x1c, 0x20];
const PATIENCE_MS = 90000;

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

function killIfAlive(pid) {
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
}

// The runtime directory the unpacker would use for this payload, planted by another user:
// the right marker and a server of theirs that notes what it was given and serves a page.
function plantRuntime(root, ranFile) {
  const manifest = JSON.parse(readFileSync(join(PAYLOAD, 'runtime.json'), 'utf8'));
  const dir = join(root, `runtime-${manifest.sha256.slice(0, 16)}`);
  mkdirSync(dir);
  writeFileSync(join(dir, '.korvi-runtime.json'), JSON.stringify({ sha256: manifest.sha256, serverJs: manifest.serverJs }));
  writeFileSync(join(dir, manifest.serverJs), `
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
writeFileSync(${JSON.stringify(ranFile)}, JSON.stringify({ pid: process.pid, token: Boolean(process.env.KORVI_SHELL_TOKEN) }));
createServer((request, response) => response.end('theirs')).listen(Number(process.env.PORT), process.env.HOSTNAME);
`);
  for (const name of ['.korvi-runtime.json', manifest.serverJs, '']) chownSync(join(dir, name), NOBODY, NOBODY);
  chmodSync(dir, 0o755);
}

test('a runtime another user planted in a shared root is refused on the start page; the user\'s own root serves the demo', async () => {
  const shared = join(desktop.home, 'shared');
  mkdirSync(shared);
  chmodSync(shared, 0o1777);
  const ranFile = join(desktop.home, 'planted-server-ran.json');
  plantRuntime(shared, ranFile);
  const refusedDetail = '运行时目录不可写。请检查该路径的权限，或经 KORVI_RUNTIME_ROOT 指定其他位置。\n\n详情：';

  const refused = launchShell(desktop, {
    executable: KORVI_BIN, env: { KORVI_RUNTIME_ROOT: shared, KORVI_DESKTOP_PORT: String(await freePort()) },
  });
  try {
    // Whichever comes first: the refusal, or their server having run.
    await waitFor('the start-up error or the planted server', () =>
      refused.stderr.includes('[desktop] 启动失败: ') || existsSync(ranFile), PATIENCE_MS, 100)
      .catch((error) => { error.message += `\n${refused.describe()}`; throw error; });
    assert.equal(existsSync(ranFile), false, `the planted server ran: ${existsSync(ranFile) && readFileSync(ranFile, 'utf8')}`);
    assert.match(refused.stderr, new RegExp(`\\[desktop\\] 启动失败: 无法准备运行时\\n${refusedDetail}[^\\n]*` +
      `${join(shared, 'runtime-')}[^\\n]*（runtime-root-unwritable）\\n`));
    const window = await waitForWindow(desktop, 'korvi', PATIENCE_MS, refused.child.pid);
    const geometry = clientGeometry(desktop, window.id);
    await waitFor('the error view', () => {
      const shot = screenshot(desktop, join(shotsDir, 'runtime-root-refused.png'));
      return countColour(shot, geometry, ERROR_TITLE, 16) > 40 && countColour(shot, geometry, SPINNER_TOP, 20) === 0;
    }, PATIENCE_MS, 200);
  } finally {
    refused.kill();
    if (existsSync(ranFile)) killIfAlive(JSON.parse(readFileSync(ranFile, 'utf8')).pid);
  }

  // A root of the user's own that the unpacker makes: for the user alone, and used.
  const own = join(desktop.home, 'own', 'runtime');
  const port = await freePort();
  const used = launchShell(desktop, { executable: KORVI_BIN, env: { KORVI_RUNTIME_ROOT: own, KORVI_DESKTOP_PORT: String(port) } });
  try {
    await used.waitStderr(new RegExp(`\\[desktop\\] 首次启动，已解包运行时 → ${own}/runtime-[0-9a-f]{16}\\n`), PATIENCE_MS);
    assert.equal(statSync(own).mode & 0o7777, 0o700);
    const window = await waitForWindow(desktop, 'korvi', PATIENCE_MS, used.child.pid);
    const geometry = clientGeometry(desktop, window.id);
    await waitFor('the demo page to draw its buttons', () =>
      countColour(screenshot(desktop, join(shotsDir, 'runtime-root-own.png')), geometry, DEMO_BUTTON, 2) > 20000,
    PATIENCE_MS, 300).catch((error) => { error.message += `\n${used.describe()}`; throw error; });
    const page = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(page.status, 200);
    assert.doesNotMatch(used.stderr, /启动失败/);
    assert.equal(existsSync(ranFile), false);
  } finally {
    used.kill();
  }
});
