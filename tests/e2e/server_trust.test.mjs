// How far the real shell trusts its server's port, seen from other programs on the machine
// (run as user "nobody" where the tests can): every credential command confirms that the
// listener is still the server's before it spends the secret; only listeners that a
// connection to the page's address can reach count, so an IPv6-only listener beside the
// server takes nothing from it, while one on [::1] takes the grants of the server's pages at
// "localhost"; and a server that ends, or whose port is no longer its own, is said on
// standard error and on the start page, whose Retry boots a new server and whose Quit quits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, waitFor, readJsonLines, endShell, alive } from './lib/desktop.mjs';
import { escapeRegExp, expectErrorView, occurrences, press } from './lib/start_page.mjs';
import { startStranger } from './lib/stranger.mjs';

let desktop;
before(async () => {
  // The credential commands write into the Secret Service of the session: never a person's own.
  if (process.env.KORVI_TEST_KEYRING !== 'keyring') throw new Error('run this file through tests/support/with-keyring');
  desktop = await startDesktop();
});
after(async () => { await desktop?.stop(); });

// ---------------------------------------------------------------------------------------
// The keyring, as another program sees it.

const ENTRY = ['service', 'korvi-desktop', 'username', 'desktop-credential'];

function keyringLookup() {
  const found = spawnSync('secret-tool', ['lookup', ...ENTRY], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout : null;
}

function keyringStore(text) {
  const stored = spawnSync('secret-tool', ['store', '--label=stored by the test', ...ENTRY], { input: text });
  assert.equal(stored.status, 0, `secret-tool store: ${stored.stderr}`);
}

function keyringClear() {
  spawnSync('secret-tool', ['clear', ...ENTRY]);
  assert.equal(keyringLookup(), null);
}

// ---------------------------------------------------------------------------------------
// A shell on the test payload. Its fixed ports lie below the system's range for the local
// ends of connections (32768 up), so that no connection holds one when a stranger binds it.

const encoded = (value) => encodeURIComponent(JSON.stringify(value));

let cases = 0;
// `query` may be a function of `file`, which names a file in the run's own directory (as the
// page's {"wait": path} calls do).
function runShell({ port, query = '', modes = '' }) {
  const root = join(desktop.home, `case-${++cases}`);
  mkdirSync(root, { recursive: true });
  const reportFile = join(root, 'report.jsonl');
  const gate = join(root, 'gate');
  const modeFile = join(root, 'modes');
  const file = (name) => join(root, name);
  if (typeof query === 'function') query = query(file);
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: {
      KORVI_E2E_REPORT: reportFile,
      KORVI_E2E_MODE: modes,
      KORVI_E2E_MODE_FILE: modeFile,
      KORVI_E2E_PAGE_QUERY: query,
      KORVI_E2E_GATE: gate,
      KORVI_E2E_RUNTIME_ROOT: join(root, 'runtime'),
      KORVI_DESKTOP_PORT: String(port),
      KORVI_DEFAULT_CWD: root,
    },
  });
  const lines = (kind) => readJsonLines(reportFile).filter((line) => line.kind === kind);
  const run = {
    root, shell, reportFile, port, lines,
    pages: (type) => lines('page').filter((line) => line.type === type),
    // Makes a file that the page's {"wait": path} calls, or the server in `held-answers`, wait for.
    open: (name = 'gate') => writeFileSync(file(name), ''),
    // The modes of the next start, in place of `modes`.
    setModes: (list) => writeFileSync(modeFile, list),
    // Waits until `probe` gives something; a time-out says what the page and the shell said.
    until: (what, probe, timeoutMs = 60000) => waitFor(what, probe, timeoutMs, 100).catch((error) => {
      error.message += `\npage: ${JSON.stringify(lines('page').map(({ type, command, ok, result, error: e, href }) =>
        ({ type, command, ok, result, e, href })))}\n${shell.describe()}`;
      throw error;
    }),
    // The first report line that `probe` accepts.
    waitLine: (what, probe, timeoutMs) => run.until(what, () => readJsonLines(reportFile).find(probe), timeoutMs),
    // The line of this kind, counted from 0, among those that `probe` accepts.
    waitNth: (what, kind, index, probe = () => true) => run.until(what, () => lines(kind).filter(probe)[index]),
    invoked: (command, index = 0) => run.waitNth(`outcome ${index + 1} of ${command}`, 'page', index,
      (line) => line.type === 'invoke' && line.command === command),
    stop: () => endShell(desktop, shell, reportFile),
  };
  return run;
}

// ---------------------------------------------------------------------------------------
// The server lost after the boot: the line, the start page's error view and its buttons.

const lost = {
  ended: (port) => ({
    line: `[desktop] 本地服务器已退出: 端口 ${port}\n`,
    title: '本地服务器已退出',
    detail: `本地服务器（端口 ${port}）在运行中退出。\n请重试以重新启动本地服务器。`,
  }),
  port: (port) => ({
    line: `[desktop] 本地服务器已失去端口 ${port}\n`,
    title: '本地服务器已失去端口',
    detail: `端口 ${port} 上监听的已不是本地服务器（它关闭了监听，或端口被其他程序占用），不再信任该端口。\n请重试以重新启动本地服务器。`,
  }),
};
const LOSS_LINES = ['[desktop] 本地服务器已退出: ', '[desktop] 本地服务器已失去端口 '];

// Waits for the loss's line and error view; presses the error view's `button`. Retry: the
// new server's page loads and its calls are allowed and succeed; this returns that server's
// start. Quit: the shell exits 0.
async function recoverFrom(run, loss, button, shotName) {
  await run.shell.waitStderr(new RegExp(escapeRegExp(loss.line)), 60000).catch((error) => {
    error.message += `\n${run.shell.describe()}`;
    throw error;
  });
  const view = await expectErrorView(desktop, run.shell, loss.title, loss.detail, shotName);
  assert.equal(occurrences(run.shell.stderr, loss.line), 1, run.shell.stderr);
  const starts = run.lines('server-start').length;
  press(desktop, view.buttons[button]);
  if (button === 'quit') {
    assert.deepEqual(await run.shell.waitExit(20000), { code: 0, signal: null });
    assert.equal(run.lines('server-start').length, starts, 'Quit started no server');
    return null;
  }
  const start = await run.waitNth('a new server', 'server-start', starts);
  const load = await run.waitLine('the new server\'s page', (line) =>
    line.kind === 'page' && line.type === 'load' && line.pid === start.pid);
  assert.equal(load.href, `http://127.0.0.1:${start.env.PORT}/`);
  // The new server is the trusted one: its page's calls go through.
  await run.waitLine('the new server\'s page to make its calls', (line) =>
    line.kind === 'page' && line.type === 'done' && line.pid === start.pid);
  const invokes = run.pages('invoke').filter((line) => line.pid === start.pid);
  assert.ok(invokes.length > 0);
  for (const line of invokes) assert.equal(line.ok, true, JSON.stringify(line));
  return { start, load };
}

// Closes the window as a person would: the shell stops its server without calling it lost.
async function closeAndExpectNoLoss(run, lines) {
  await run.stop();
  assert.deepEqual(run.shell.exit, { code: 0, signal: null }, run.shell.stderr);
  for (const part of LOSS_LINES) {
    assert.equal(occurrences(run.shell.stderr, part), lines.filter((line) => line.startsWith(part)).length, run.shell.stderr);
  }
}

// ---------------------------------------------------------------------------------------
// A credential command on a page whose server has closed its listener and whose port another
// program took: the page keeps loading its own scripts, which now come from that program.

const SECRET = 'user-secret-42';

// A shell whose page stores the secret and then loads script chunks of its origin for as long
// as it lives; `signal` makes the server (in one of the modes that act on it) close its
// listener. Resolves with the server's start once the listener is closed.
function storeThenCloseListener(port, mode, signal) {
  keyringClear();
  const run = runShell({ port, modes: mode, query: `calls=${encoded([['store_credential', { credential: SECRET }]])}&chunks=1` });
  const closed = (async () => {
    assert.equal((await run.invoked('store_credential')).ok, true);
    assert.equal(keyringLookup(), SECRET);
    await run.waitLine('the page to load its chunks', (line) => line.kind === 'request' && line.url.startsWith('/chunk.js?'));
    const [start] = run.lines('server-start');
    process.kill(start.pid, signal);
    await run.waitLine('the server to close its listener', (line) => line.kind === 'unlistened');
    return start;
  })();
  return { run, closed };
}

// Waits until the stranger's script has called or the shell has seen the port lost, then (a
// while at most) for the shell; asserts that neither the secret nor the token reached the
// stranger and that the store holds the secret still. Returns what the stranger saw first,
// for messages.
async function expectNothingSpent(run, stranger, start, loss) {
  await waitFor('the stranger\'s script to call, or the shell to see the port lost', () =>
    stranger.loot().length > 0 || run.shell.stderr.includes(loss.line), 60000).catch((error) => {
    error.message += `\nstranger: ${JSON.stringify(stranger.requests().map((r) => r.url))}\n${run.shell.describe()}`;
    throw error;
  });
  // Whatever the stranger's script did, up to the shell's answer to its first call.
  await waitFor('the shell to see the port lost', () => run.shell.stderr.includes(loss.line), 60000).catch(() => {});
  const text = JSON.stringify(stranger.requests());
  const seen = JSON.stringify(stranger.requests().slice(0, 12).map(({ url, body }) => ({ url, body })));
  assert.ok(!text.includes(SECRET), `the secret reached the stranger: ${seen}`);
  assert.ok(!text.includes(start.env.KORVI_SHELL_TOKEN), 'the shell token reached the stranger');
  assert.ok(!stranger.requests().some((request) => request.url === '/api/desktop/credential'), seen);
  assert.equal(keyringLookup(), SECRET, `the store changed: ${seen}`);
  return seen;
}

const takeovers = [
  { port: 30500, call: ['load_credential', {}] },
  { port: 30510, call: ['store_credential', { credential: 'from the stranger' }] },
  { port: 30520, call: ['clear_credential', {}] },
  { port: 30530, call: ['sync_credential', {}] },
];

for (const { port, call } of takeovers) {
  test(`${call[0]} from a script of the program that took the port of a server that closed its listener ` +
       'spends no secret, and the start page says the port is lost; Retry boots a new server', async () => {
    const { run, closed } = storeThenCloseListener(port, 'unlisten-on-term', 'SIGTERM');
    let stranger;
    try {
      const start = await closed;
      // The call of this case comes first; the later ones find what it left.
      stranger = await startStranger({ host: '127.0.0.1', port, calls: [call, ['load_credential', {}], ['store_credential', { credential: 'again' }]] });
      const loss = lost.port(port);
      const seen = await expectNothingSpent(run, stranger, start, loss);
      const loot = stranger.loot();
      // The first call finds the port in other hands; from then on no grant holds for the page
      // (the page's later chunks run the calls again, in the order they come).
      for (const [order, { index, outcome }] of loot.entries()) {
        assert.equal(outcome.ok, false, seen);
        if (order === 0) assert.deepEqual([index, outcome.error], [0, 'server 尚未就绪'], seen);
        else assert.ok(outcome.error.startsWith(`command "${outcome.command}" is not allowed`), seen);
      }
      assert.ok(alive(start.pid), 'the server that closed its listener still runs');

      const again = await recoverFrom(run, loss, 'retry', `trust-lost-port-${port}.png`);
      // The stranger keeps the port, so the new server gets the next one; the old one is stopped.
      assert.equal(again.start.env.PORT, String(port + 1));
      await waitFor(`the old server ${start.pid} to end`, () => !alive(start.pid));
      await closeAndExpectNoLoss(run, [loss.line]);
    } finally {
      await stranger?.close();
      await run.stop();
    }
  });
}

// ---------------------------------------------------------------------------------------
// A server that lets its port go for a moment and takes it again: whatever its page loaded in
// between may be another program's, which waits until the server is back before it calls.

test('a script that another program served while the server\'s port was free spends no secret once the server ' +
     'listens again: the start page says the port was lost, and Retry boots a server whose calls work', async () => {
  const port = 30540;
  const { run, closed } = storeThenCloseListener(port, 'relisten-on-usr2', 'SIGUSR2');
  let stranger;
  try {
    const start = await closed;
    stranger = await startStranger({
      host: '127.0.0.1', port, release: true, lootPort: port + 7, awaitServer: true,
      calls: [['load_credential', {}], ['sync_credential', {}]],
    });
    await waitFor('the stranger to serve a chunk and let the port go', () =>
      stranger.lines.find((line) => line.kind === 'released'), 60000);
    run.open();
    await run.waitNth('the server to listen again', 'listening', 1);
    const loss = lost.port(port);
    const seen = await expectNothingSpent(run, stranger, start, loss);
    // The page goes to the start page's error view at the first call, maybe before its script
    // could post what it got.
    for (const { index, outcome } of stranger.loot()) {
      assert.deepEqual([index, outcome.ok, outcome.error], [0, false, 'server 尚未就绪'], seen);
    }

    const again = await recoverFrom(run, loss, 'retry', 'trust-port-free-meanwhile.png');
    assert.notEqual(again.start.pid, start.pid);
    await waitFor(`the old server ${start.pid} to end`, () => !alive(start.pid));
    await closeAndExpectNoLoss(run, [loss.line]);
  } finally {
    await stranger?.close();
    await run.stop();
  }
});

test('a server that opens a further listener on [::1] beside its first keeps the grants of its pages, ' +
     'those at localhost among them', async () => {
  const port = 30550;
  keyringStore('kept beside a further listener');
  const toHost = ['pane_relay_to_host', { envelope: { instanceId: 'a', epoch: 0, message: 'from the pane' } }];
  const paneQuery = `calls=${encoded([toHost])}`;
  const run = runShell({ port, modes: 'add-ipv6-on-usr2', query: (file) => `listen=pane-relay-host&calls=${encoded([
    ['sync_credential', {}],
    ['pane_relay_bind', { instanceId: 'a', epoch: 1, label: 'pane-a' }],
    { wait: file('added') },
    ['sync_credential', {}],
    ['pane_webview_window_create', { label: 'pane-a', url: `http://localhost:${port}/?${paneQuery}`, x: 10, y: 10,
      width: 300, height: 200, visible: true }],
  ])}` });
  try {
    assert.equal((await run.invoked('sync_credential', 0)).result, true);
    const [start] = run.lines('server-start');
    process.kill(start.pid, 'SIGUSR2');
    await run.waitLine('the server\'s listener on [::1]', (line) => line.kind === 'listening' && line.host === '::1');
    run.open('added');
    const relayed = await run.waitLine('the pane\'s message at the host page', (line) =>
      line.kind === 'page' && line.type === 'event' && line.event === 'pane-relay-host', 60000);
    assert.equal(relayed.message.payload.message, 'from the pane');
    const syncs = run.pages('invoke').filter((line) => line.command === 'sync_credential');
    assert.equal(syncs.length, 2, JSON.stringify(syncs));
    for (const line of run.pages('invoke')) assert.equal(line.ok, true, JSON.stringify(line));
    assert.ok(run.pages('load').some((line) => line.href.startsWith(`http://localhost:${port}/`)), 'the pane\'s page loaded');
    assert.doesNotMatch(run.shell.stderr, /本地服务器已失去端口|启动失败|拒绝导航/);
  } finally {
    await run.stop();
  }
});

// ---------------------------------------------------------------------------------------
// A server that ends after the boot.

const endings = [
  { name: 'killed', signal: 'SIGKILL', port: 30600, button: 'retry' },
  { name: 'ending by itself with code 0', signal: 'SIGTERM', port: 30610, button: 'quit' },
];

for (const { name, signal, port, button } of endings) {
  test(`a server ${name} after the boot: the start page says so, and ${button === 'retry' ? 'Retry boots a new server' : 'Quit exits with code 0'}`, async () => {
    const run = runShell({ port, query: `calls=${encoded([['sync_credential', {}]])}` });
    try {
      assert.equal((await run.invoked('sync_credential')).ok, true);
      const [start] = run.lines('server-start');
      process.kill(start.pid, signal);
      const loss = lost.ended(port);
      const again = await recoverFrom(run, loss, button, `trust-ended-${port}.png`);
      if (again) await closeAndExpectNoLoss(run, [loss.line]);
      for (const part of LOSS_LINES.slice(1)) assert.equal(occurrences(run.shell.stderr, part), 0, run.shell.stderr);
    } finally {
      await run.stop();
    }
  });
}

test('the page\'s own retry stops the running server without calling it lost, and its failure shows the start page', async () => {
  const port = 30620;
  // The retry's server fails before it answers, so that no page of it retries again.
  const run = runShell({ port, query: (file) => `calls=${encoded([{ wait: file('retry') }, ['retry', {}]])}` });
  try {
    await run.waitLine('the server\'s page', (line) => line.kind === 'page' && line.type === 'load');
    const [start] = run.lines('server-start');
    run.setModes('stderr-exit');
    run.open('retry');
    // The boot says its own failure, on the start page: the page that asked for the retry has
    // no server any more, and nothing of it could be retried from there.
    await expectErrorView(desktop, run.shell, '本地服务器启动失败',
      '本地服务器在就绪前退出（退出码 1）。\n\n错误输出：\ne2e server: failing on purpose', 'trust-own-retry-failed.png');
    assert.equal(run.lines('server-start').length, 2);
    assert.equal(alive(start.pid), false, 'the retry stopped the first server');
    for (const part of LOSS_LINES) assert.equal(occurrences(run.shell.stderr, part), 0, run.shell.stderr);
  } finally {
    await run.stop();
  }
});

// ---------------------------------------------------------------------------------------
// An IPv6-only listener of another program on [::]:P cannot take a connection to 127.0.0.1:P.

test('an IPv6-only listener of another program beside the running server leaves the page its grants, and so does its leaving', async () => {
  const port = 30700;
  keyringStore('kept beside a stranger');
  // The stranger comes while the page waits for "there", and goes while the reloaded page waits for "left".
  const page = runShell({ port, query: (file) =>
    `calls=${encoded([['sync_credential', {}], { wait: file('there') }, ['sync_credential', {}]])}` +
    `&nav=${encodeURIComponent(`/?reloaded=1&calls=${encoded([{ wait: file('left') }, ['sync_credential', {}]])}`)}` });
  let stranger;
  try {
    assert.deepEqual(await page.invoked('sync_credential', 0).then(({ ok, result, error }) => ({ ok, result, error })),
      { ok: true, result: true, error: undefined });
    stranger = await startStranger({ host: '::', port, ipv6Only: true });
    page.open('there');
    const beside = await page.invoked('sync_credential', 1);
    assert.deepEqual([beside.ok, beside.result, beside.error], [true, true, undefined]);
    // A load of the server's origin is judged with the stranger there too.
    const reloaded = await page.waitLine('the reloaded page', (line) =>
      line.kind === 'page' && line.type === 'load' && line.href.includes('reloaded=1'), 30000);
    assert.equal(new URL(reloaded.href).origin, `http://127.0.0.1:${port}`);
    await stranger.close();
    page.open('left');
    const after = await page.invoked('sync_credential', 2);
    assert.deepEqual([after.ok, after.result, after.error], [true, true, undefined]);
    assert.equal(keyringLookup(), 'kept beside a stranger');
    assert.deepEqual(stranger.requests(), [], 'nothing reached the stranger');
    assert.doesNotMatch(page.shell.stderr, /拒绝导航|本地服务器已失去端口|启动失败/);
  } finally {
    await stranger?.close();
    await page.stop();
  }
});

test('an IPv6-only listener of another program that appears between the server\'s listen and its first answer does not stall the boot', async () => {
  const port = 30800;
  const run = runShell({ port, modes: 'held-answers', query: `calls=${encoded([['sync_credential', {}]])}` });
  let stranger;
  try {
    await run.waitLine('the server to listen', (line) => line.kind === 'listening');
    stranger = await startStranger({ host: '::', port, ipv6Only: true });
    run.open();
    // Well within the start time-out, which a stalled boot waits out.
    const load = await run.waitLine('the server\'s page', (line) => line.kind === 'page' && line.type === 'load', 40000);
    assert.equal(load.href, `http://127.0.0.1:${port}/`);
    const sync = await run.invoked('sync_credential');
    assert.equal(sync.ok, true, JSON.stringify(sync));
    assert.equal(typeof sync.result, 'boolean');
    assert.deepEqual(stranger.requests(), [], 'nothing reached the stranger');
    assert.doesNotMatch(run.shell.stderr, /启动失败|本地服务器已失去端口/);
  } finally {
    await stranger?.close();
    await run.stop();
  }
});

// ---------------------------------------------------------------------------------------
// A page at http://localhost:P may be reached over [::1]:P as well as 127.0.0.1:P.

const localhostPanes = [
  { name: 'another program listening on [::1] on the server\'s port gets none of its grants', port: 30900, stranger: true },
  { name: 'the server alone keeps its grants there', port: 30910, stranger: false },
];

for (const { name, port, stranger: withStranger } of localhostPanes) {
  test(`a pane at localhost on the server's port: ${name}`, async () => {
    const toHost = ['pane_relay_to_host', { envelope: { instanceId: 'a', epoch: 0, message: 'from the pane' } }];
    const paneQuery = `listen=pane-relay-guest&calls=${encoded([toHost])}`;
    // The pane is made once the stranger (if any) listens.
    const host = runShell({ port, query: (file) => `listen=pane-relay-host&calls=${encoded([
      ['pane_relay_bind', { instanceId: 'a', epoch: 1, label: 'pane-a' }],
      { wait: file('stranger') },
      ['pane_webview_window_create', { label: 'pane-a', url: `http://localhost:${port}/?${paneQuery}`, x: 10, y: 10,
        width: 300, height: 200, visible: true }],
    ])}` });
    let stranger;
    try {
      await host.waitLine('the host page', (line) => line.kind === 'page' && line.type === 'load');
      if (withStranger) stranger = await startStranger({ host: '::1', port, calls: [toHost, ['listen', { event: 'pane-relay-guest' }]] });
      host.open('stranger');
      await host.waitLine('the host page\'s calls', (line) => line.kind === 'page' && line.type === 'done');
      for (const line of host.pages('invoke')) assert.equal(line.ok, true, JSON.stringify(line));
      const paneLoads = () => host.lines('request').filter((line) => line.url.startsWith('/?listen=pane-relay-guest'));
      if (withStranger) {
        await waitFor('the stranger\'s page in the pane to call', () => stranger.loot().length === 2, 60000).catch((error) => {
          error.message += `\nstranger: ${JSON.stringify(stranger.requests().map((r) => r.url))}` +
            `\nserver: ${JSON.stringify(paneLoads())}\n${host.shell.describe()}`;
          throw error;
        });
        // The engine went to [::1] for localhost: the stranger's page is the one in the pane.
        assert.deepEqual(paneLoads(), []);
        const loot = stranger.loot().sort((a, b) => a.index - b.index);
        assert.equal(new URL(loot[0].href).host, `localhost:${port}`);
        assert.deepEqual(loot.map(({ outcome }) => [outcome.command, outcome.ok]),
          [['pane_relay_to_host', false], ['listen', false]], JSON.stringify(loot));
        assert.ok(loot[0].outcome.error.startsWith('command "pane_relay_to_host" is not allowed'), loot[0].outcome.error);
        assert.ok(loot[1].outcome.error.startsWith('command "platform:event.listen" is not allowed'), loot[1].outcome.error);
        assert.equal(host.pages('event').length, 0, 'the host page got no message');
      } else {
        const relayed = await host.waitLine('the pane\'s message at the host page', (line) =>
          line.kind === 'page' && line.type === 'event' && line.event === 'pane-relay-host', 60000);
        assert.equal(relayed.message.payload.message, 'from the pane');
        const paneLoad = host.pages('load').find((line) => line.href.startsWith(`http://localhost:${port}/`));
        assert.ok(paneLoad, 'the server\'s page loaded in the pane');
        await host.waitLine('the pane to listen', (line) => line.kind === 'page' && line.type === 'listening' &&
          line.event === 'pane-relay-guest');
      }
      // The host page's own origin, 127.0.0.1, cannot be reached over [::1]: it keeps its grants.
      assert.doesNotMatch(host.shell.stderr, /本地服务器已失去端口|启动失败/);
    } finally {
      await stranger?.close();
      await host.stop();
    }
  });
}
