// The credential commands and the folder picker of the real shell under Xvfb, called from
// the server's page, against the private Secret Service of tests/support/with-keyring: what
// the page stores is what secret-tool finds and what the next server start receives; the
// credential pull follows the server's reply; without a Secret Service the commands answer
// the store's error and the shell carries on; the folder dialog answers what a person picks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  startDesktop, launchShell, fixtureShell, waitFor, windowsTitled, waitForWindow, clientGeometry, closeWindow, endShell,
  click, screenshot, countColour, readJsonLines, freePort, waitForFocus, KORVI_BIN,
} from './lib/desktop.mjs';

const WITH_KEYRING = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'with-keyring');
const SECRET = ['service', 'korvi-desktop', 'username', 'desktop-credential'];
const STORE_UNREACHABLE = "Couldn't access platform secure storage: ";
const shotsDir = process.env.KORVI_E2E_ARTIFACTS || '/tmp';

let desktop;
before(async () => {
  // Everything here writes into the Secret Service of the session: never a person's own.
  if (process.env.KORVI_TEST_KEYRING !== 'keyring') {
    throw new Error('run this file through tests/support/with-keyring');
  }
  desktop = await startDesktop();
});
after(async () => { await desktop?.stop(); });

// ---------------------------------------------------------------------------------------
// The keyring, as another program sees it.

function keyringLookup() {
  const found = spawnSync('secret-tool', ['lookup', ...SECRET], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout : null;
}

function keyringStore(text) {
  const stored = spawnSync('secret-tool', ['store', '--label=stored by the test', ...SECRET], { input: text });
  assert.equal(stored.status, 0, `secret-tool store: ${stored.stderr}`);
}

function keyringClear() {
  spawnSync('secret-tool', ['clear', ...SECRET]);
  assert.equal(keyringLookup(), null);
}

// ---------------------------------------------------------------------------------------
// A shell on the test payload whose page runs `calls` and posts each outcome.

function startPage(port, calls, { env = {}, busOnly = false } = {}) {
  const report = join(mkdtempSync(join(desktop.home, 'run-')), 'report.jsonl');
  const korvi = fixtureShell(desktop.home);
  const shell = launchShell(desktop, {
    executable: busOnly ? WITH_KEYRING : korvi,
    args: busOnly ? ['--bus-only', korvi] : [],
    env: {
      KORVI_E2E_REPORT: report,
      KORVI_DESKTOP_PORT: String(port),
      KORVI_E2E_PAGE_QUERY: `calls=${encodeURIComponent(JSON.stringify(calls))}`,
      ...env,
    },
  });
  const lines = () => readJsonLines(report);
  const page = {
    shell,
    lines,
    invokes: () => lines().filter((l) => l.kind === 'page' && l.type === 'invoke'),
    serverStarts: () => lines().filter((l) => l.kind === 'server-start'),
    // The shell's own process: the server's parent (the shell may run under a wrapper).
    korviPid: () => page.serverStarts()[0]?.ppid ?? shell.child.pid,
    mainWindow: () => waitFor('the main window', () =>
      windowsTitled(desktop, 'korvi').find((w) => w.pid === page.korviPid()), 20000),
    // On a time-out the error carries what the page and the shell said, to tell a slow
    // start from a call that never answered.
    done: () => waitFor('the page to run its calls', () =>
      lines().some((l) => l.kind === 'page' && l.type === 'done'), 90000, 100).catch((error) => {
      error.message += `\nreport: ${JSON.stringify(lines())}\n${shell.describe()}`;
      throw error;
    }),
    stop: () => endShell(desktop, shell, report, page.korviPid()),
  };
  return page;
}

// Runs the page to its end and closes the shell; the outcomes of the calls, in order.
async function runPage(port, calls, options) {
  const page = startPage(port, calls, options);
  try {
    await page.done();
  } finally {
    await page.stop();
  }
  assert.deepEqual(page.shell.exit, { code: 0, signal: null }, page.shell.stderr);
  return page;
}

function killIfAlive(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

const outcomes = (page) => page.invokes().map(({ command, ok, result, error }) =>
  (ok ? { command, result } : { command, error }));

// ---------------------------------------------------------------------------------------
// Store, load, clear

test('store_credential keeps the text exactly; load_credential gives it back; secret-tool finds it', async () => {
  keyringClear();
  const text = '  two  blanks, 名前 and 🔑\t ';
  const page = await runPage(await freePort(), [
    ['load_credential', {}],
    ['store_credential', { credential: text }],
    ['load_credential', {}],
    ['store_credential', { credential: 7 }],
    ['store_credential', {}],
    ['store_credential', { credential: 'a\u0000b' }],
    ['load_credential', {}],
  ]);
  assert.deepEqual(outcomes(page), [
    { command: 'load_credential', result: null },
    { command: 'store_credential', result: null },
    { command: 'load_credential', result: text },
    { command: 'store_credential',
      error: 'invalid args `credential` for command `store_credential`: invalid type: integer `7`, expected a string' },
    { command: 'store_credential',
      error: 'invalid args `credential` for command `store_credential`: command store_credential missing required key credential' },
    { command: 'store_credential',
      error: "写入 keychain 失败: Credential holds U+0000, which the server's environment cannot carry" },
    { command: 'load_credential', result: text },
  ]);
  assert.equal(keyringLookup(), text);
});

test('clear_credential removes the entry another program stored, and succeeds when there is none', async () => {
  keyringStore('stored by secret-tool');
  const page = await runPage(await freePort(), [
    ['load_credential', {}],
    ['clear_credential', {}],
    ['load_credential', {}],
    ['clear_credential', {}],
  ]);
  assert.deepEqual(outcomes(page), [
    { command: 'load_credential', result: 'stored by secret-tool' },
    { command: 'clear_credential', result: null },
    { command: 'load_credential', result: null },
    { command: 'clear_credential', result: null },
  ]);
  assert.equal(keyringLookup(), null);
});

test('the next start hands the stored credential to the server, which the pull then brings back trimmed', async () => {
  keyringClear();
  const text = ' restart 凭据 ';
  const first = await runPage(await freePort(), [['store_credential', { credential: text }]]);
  assert.equal(first.serverStarts().length, 1);
  assert.equal('KORVI_DESKTOP_CREDENTIAL' in first.serverStarts()[0].env, false);

  // The test server checks the bearer token and answers the credential it started with.
  const second = await runPage(await freePort(), [['sync_credential', {}]]);
  assert.equal(second.serverStarts()[0].env.KORVI_DESKTOP_CREDENTIAL, text);
  assert.deepEqual(outcomes(second), [{ command: 'sync_credential', result: true }]);
  const pull = second.lines().find((l) => l.kind === 'request' && l.url === '/api/desktop/credential');
  assert.equal(pull.headers.authorization, `Bearer ${second.serverStarts()[0].env.KORVI_SHELL_TOKEN}`);
  assert.equal(keyringLookup(), 'restart 凭据');
});

// ---------------------------------------------------------------------------------------
// The credential pull

test('sync_credential stores a reported credential, clears on an empty one, and keeps the store on a 401', async () => {
  const cases = [
    { reply: { KORVI_E2E_CREDENTIAL_BODY: '{"credential":"  abc  "}' }, outcome: { result: true }, after: 'abc' },
    { reply: { KORVI_E2E_CREDENTIAL_BODY: '{"credential":""}' }, outcome: { result: false }, after: null },
    { reply: { KORVI_E2E_CREDENTIAL_STATUS: '401', KORVI_E2E_CREDENTIAL_BODY: '{"credential":"x"}' },
      outcome: { error: '凭据端点拒绝了壳 token' }, after: 'before the pull' },
  ];
  for (const { reply, outcome, after: expected } of cases) {
    keyringStore('before the pull');
    const page = await runPage(await freePort(), [['sync_credential', {}]], { env: reply });
    assert.deepEqual(outcomes(page), [{ command: 'sync_credential', ...outcome }], JSON.stringify(reply));
    assert.equal(keyringLookup(), expected, JSON.stringify(reply));
  }
});

// The listening TCP port of a process, from its socket descriptors and /proc/net/tcp.
function listeningPort(pid) {
  let inodes;
  try {
    inodes = new Set(readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1];
      } catch {
        return undefined;
      }
    }).filter(Boolean));
  } catch {
    return null;
  }
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[3] === '0A' && inodes.has(fields[9])) return parseInt(fields[1].split(':')[1], 16);
  }
  return null;
}

function childPids(pid) {
  const found = spawnSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' });
  return found.stdout.split('\n').filter(Boolean).map(Number);
}

test('the demo application: its page stores, clears and pulls the credential through the shell', async () => {
  keyringClear();
  const BUTTON = [0x1c, 0x1c, 0x20];
  const shell = launchShell(desktop, { executable: KORVI_BIN, env: { KORVI_DESKTOP_PORT: String(await freePort()) } });
  let server = null;
  try {
    const window = await waitForWindow(desktop, 'korvi', 90000, shell.child.pid);
    const geometry = clientGeometry(desktop, window.id);
    await waitFor('the demo page to draw its buttons', () =>
      countColour(screenshot(desktop, join(shotsDir, 'korvi-demo.png')), geometry, BUTTON, 2) > 20000, 40000, 300)
      .catch((error) => {
        error.message += `\ngeometry: ${JSON.stringify(geometry)} now ${JSON.stringify(clientGeometry(desktop, window.id))}` +
          `\nwindows: ${JSON.stringify(windowsTitled(desktop, 'korvi'))}\n${shell.describe()}`;
        throw error;
      });
    const port = await waitFor('the demo server', () => {
      server = childPids(shell.child.pid).find((pid) => listeningPort(pid) !== null) ?? null;
      return server && listeningPort(server);
    });
    const serverHolds = async () => (await (await fetch(`http://127.0.0.1:${port}/api/credential`)).json()).present;
    const keys = (...names) => execFileSync('xdotool', ['key', '--delay', '60', ...names], { env: desktop.env });
    // A time-out says what the store holds then.
    const settles = (what, probe) => waitFor(what, probe, 15000, 100).catch((error) => {
      error.message += `\nthe store holds: ${JSON.stringify(keyringLookup())}\n${shell.describe()}`;
      throw error;
    });

    // The demo server hands its credential only to the shell, with the shell's token.
    assert.equal((await fetch(`http://127.0.0.1:${port}/api/desktop/credential`)).status, 401);

    // From the top of the page: retry, quit, pick_directory, then the credential text field.
    click(desktop, geometry.x + 10, geometry.y + 10);
    await waitForFocus(desktop, window.id);
    keys('Tab', 'Tab', 'Tab', 'Tab');
    execFileSync('xdotool', ['type', '--delay', '60', ' demo token 42 '], { env: desktop.env });
    // load_credential, store_credential: stored exactly as typed.
    keys('Tab', 'Tab', 'space');
    await settles('the store', () => keyringLookup() === ' demo token 42 ');
    // clear_credential.
    keys('Tab', 'space');
    await settles('the clear', () => keyringLookup() === null);
    // sync_credential, then "set as the server's credential"; back to sync_credential.
    keys('Tab', 'Tab', 'space');
    await settles('the server to hold the credential', serverHolds);
    keys('shift+Tab', 'space');
    await settles('the pull to store it trimmed', () => keyringLookup() === 'demo token 42');
    // "clear the server's credential", then sync_credential again: the store is cleared.
    keys('Tab', 'Tab', 'space');
    await settles('the server to drop the credential', async () => !(await serverHolds()));
    keys('shift+Tab', 'shift+Tab', 'space');
    await settles('the pull to clear the store', () => keyringLookup() === null);
    screenshot(desktop, join(shotsDir, 'korvi-demo-after-sync.png'));

    closeWindow(desktop, window.id);
    assert.deepEqual(await shell.waitExit(20000), { code: 0, signal: null });
  } finally {
    shell.kill();
    if (server) killIfAlive(server);
  }
});

// ---------------------------------------------------------------------------------------
// No Secret Service at all

test('without a Secret Service the credential commands answer the store\'s error and the shell carries on', async () => {
  const page = await runPage(await freePort(), [
    ['load_credential', {}],
    ['store_credential', { credential: 'x' }],
    ['clear_credential', {}],
    ['sync_credential', {}],
    ['pane_layout_is_native', {}],
  ], { busOnly: true });
  const [load, store, clear, sync, native] = outcomes(page);
  assert.ok(load.error.startsWith(`读取 keychain 失败: ${STORE_UNREACHABLE}`), load.error);
  assert.ok(store.error.startsWith(`写入 keychain 失败: ${STORE_UNREACHABLE}`), store.error);
  assert.ok(clear.error.startsWith(`清除 keychain 失败: ${STORE_UNREACHABLE}`), clear.error);
  // The server holds no credential, so the pull clears, and the clear fails the same way.
  assert.ok(sync.error.startsWith(`清除 keychain 失败: ${STORE_UNREACHABLE}`), sync.error);
  assert.deepEqual(native, { command: 'pane_layout_is_native', result: true });
  assert.equal(page.serverStarts()[0].env.KORVI_TEST_KEYRING, 'bus-only');
  assert.equal('KORVI_DESKTOP_CREDENTIAL' in page.serverStarts()[0].env, false);
});

// ---------------------------------------------------------------------------------------
// The folder picker

test('pick_directory answers the stub value trimmed, without a dialog', async () => {
  const page = await runPage(await freePort(), [['pick_directory', {}]], { env: { KORVI_DESKTOP_STUB_PICK_DIR: '  /tmp/x y  ' } });
  assert.deepEqual(outcomes(page), [{ command: 'pick_directory', result: '/tmp/x y' }]);
  assert.doesNotMatch(page.shell.stderr, /pick-directory failed/);
});

test('with a blank stub the folder dialog answers the folder typed into it, and null when cancelled', async () => {
  const folder = join(desktop.home, 'picked 名前 ü');
  mkdirSync(folder);
  const page = startPage(await freePort(), [['pick_directory', {}], ['pick_directory', {}]],
    { env: { KORVI_DESKTOP_STUB_PICK_DIR: ' \t ' } });
  const keys = (...names) => execFileSync('xdotool', ['key', '--delay', '60', ...names], { env: desktop.env });
  // A dialog is a second window of the shell's process; it is drawn once its light
  // background covers most of it.
  const dialog = async (notId, shot) => {
    const main = await page.mainWindow();
    const found = await waitFor('the folder dialog', () =>
      windowsTitled(desktop, 'korvi').find((w) => w.id !== main.id && w.id !== notId && w.pid === main.pid), 20000);
    const geometry = clientGeometry(desktop, found.id);
    await waitFor('the dialog to draw', () =>
      countColour(screenshot(desktop, join(shotsDir, shot)), geometry, [0xff, 0xff, 0xff], 10) >
        geometry.width * geometry.height * 0.3, 20000, 200);
    return found;
  };
  try {
    const first = await dialog(null, 'korvi-folder-dialog.png');
    await waitForFocus(desktop, first.id);
    // Out of the recent files (where a typed location picks nothing), then the location.
    keys('alt+Home');
    await sleep(300);
    keys('ctrl+l');
    await sleep(300);
    execFileSync('xdotool', ['type', '--delay', '80', folder], { env: desktop.env });
    await sleep(500);
    screenshot(desktop, join(shotsDir, 'korvi-folder-dialog-typed.png'));
    keys('Return');
    await waitFor('the picked folder', () => page.invokes().length === 1);

    await waitForFocus(desktop, (await dialog(first.id, 'korvi-folder-dialog-second.png')).id);
    keys('Escape');
    await page.done();
  } finally {
    await page.stop();
  }
  assert.deepEqual(outcomes(page), [
    { command: 'pick_directory', result: folder },
    { command: 'pick_directory', result: null },
  ]);
  assert.doesNotMatch(page.shell.stderr, /pick-directory failed/);
});
