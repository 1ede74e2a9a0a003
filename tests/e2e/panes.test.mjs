// Panes from the real host page: the host page binds an instance, opens a pane on a page of
// the local server, and a message goes each way through the relay, in both pane modes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';

import {
  startDesktop, launchShell, fixtureShell, freePort, waitFor, closeWindow, readJsonLines, endShell,
} from './lib/desktop.mjs';

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

// At document start in the pane: what the page global holds and whether a page can change it.
const BOOT = `(function () {
  var d = Object.getOwnPropertyDescriptor(window, '__KORVI_SHELL_PANE_LABEL__');
  try { window.__KORVI_SHELL_PANE_LABEL__ = 'changed'; } catch (e) {}
  fetch('/report', { method: 'POST', body: JSON.stringify({ type: 'boot',
    label: window.__KORVI_SHELL_PANE_LABEL__, writable: !!(d && d.writable),
    configurable: !!(d && d.configurable) }) });
})();`;

for (const mode of ['native', 'owned']) {
  test(`${mode}: a pane is created, bound and exchanges a message each way with the host page`, async () => {
    const report = join(desktop.home, `panes-${mode}.jsonl`);
    const port = await freePort();
    const paneQuery = 'listen=pane-relay-guest&calls=' + encodeURIComponent(JSON.stringify([
      ['pane_relay_to_host', { envelope: { instanceId: 'i', epoch: 0, message: { from: 'pane', z: 1, a: 2 } } }],
      ['pane_relay_bind', { instanceId: 'x', epoch: 1, label: 'pane-a' }],
    ]));
    const hostCalls = [
      ['pane_relay_bind', { instanceId: 'i', epoch: 3, label: 'pane-a' }],
      ['pane_webview_window_create', {
        label: 'pane-a', url: `http://127.0.0.1:${port}/?${paneQuery}`, x: 40, y: 60, width: 320, height: 240,
        visible: true, chromeBoot: BOOT,
      }],
      ['pane_webview_window_control', { label: 'pane-a', action: 'show' }],
      ['pane_relay_to_guest', { envelope: ['i', 3, { z: 1, a: { y: 2, b: 3 } }] }],
      ['pane_relay_to_guest', { envelope: ['i', 2, 'stale'] }],
      ['pane_webview_window_control', { label: 'pane-a', action: 'set-bounds', x: 100, y: 120, width: 200,
                                        height: 150, revision: 1 }],
      ['pane_webview_window_create', { label: 'pane-b', url: 'file:///etc/passwd', x: 0, y: 0, width: 1, height: 1,
        visible: true }],
    ];
    const shell = launchShell(desktop, {
      executable: fixtureShell(desktop.home),
      env: {
        KORVI_E2E_REPORT: report,
        KORVI_DESKTOP_PORT: String(port),
        KORVI_E2E_PAGE_QUERY: 'listen=pane-relay-host&calls=' + encodeURIComponent(JSON.stringify(hostCalls)),
        KORVI_NATIVE_CHILD_WEBVIEWS: mode === 'native' ? '' : 'off',
      },
    });
    try {
      const pages = () => readJsonLines(report).filter((line) => line.kind === 'page');
      await waitFor('both pages to finish', () => {
        const all = pages();
        return all.filter((line) => line.type === 'done').length >= 2 &&
               all.some((line) => line.type === 'event' && line.event === 'pane-relay-host') &&
               all.some((line) => line.type === 'event' && line.event === 'pane-relay-guest');
      }, 60000, 100).catch((error) => {
        throw new Error(`${error.message}\npage lines: ${JSON.stringify(pages(), null, 1)}\n${shell.describe()}`);
      });
      const all = pages();

      const invokes = all.filter((line) => line.type === 'invoke');
      // Each command is called by one of the two pages only, but for the binds: the host binds "i".
      const host = invokes.filter((line) => line.command !== 'pane_relay_bind' || line.args.instanceId === 'i');
      const outcome = (command, index = 0) => host.filter((line) => line.command === command)[index];
      assert.deepEqual([outcome('pane_relay_bind').ok, outcome('pane_relay_bind').result], [true, null]);
      assert.equal(outcome('pane_webview_window_create').ok, true, JSON.stringify(outcome('pane_webview_window_create')));
      assert.equal(outcome('pane_webview_window_control').ok, true, JSON.stringify(outcome('pane_webview_window_control')));
      assert.equal(outcome('pane_webview_window_control', 1).ok, true, JSON.stringify(outcome('pane_webview_window_control', 1)));
      assert.equal(outcome('pane_relay_to_guest', 0).ok, true);
      assert.deepEqual([outcome('pane_relay_to_guest', 1).ok, outcome('pane_relay_to_guest', 1).error],
                       [false, 'PANE_RELAY_STALE_EPOCH']);
      assert.deepEqual([outcome('pane_webview_window_create', 1).ok, outcome('pane_webview_window_create', 1).error],
                       [false, 'PANE_WEBVIEW_INVALID_URL']);

      // The pane may send to the host, and nothing of the host's own.
      const paneToHost = invokes.find((line) => line.command === 'pane_relay_to_host');
      assert.deepEqual([paneToHost.ok, paneToHost.result], [true, null]);
      const paneBind = invokes.find((line) => line.command === 'pane_relay_bind' && line.args.instanceId === 'x');
      assert.equal(paneBind.ok, false);
      assert.match(paneBind.error, /pane_relay_bind/);

      const toHost = all.find((line) => line.type === 'event' && line.event === 'pane-relay-host');
      assert.deepEqual(toHost.message.payload, { instanceId: 'i', epoch: 0, message: { from: 'pane', z: 1, a: 2 } });
      // The message's members arrive in the order they were sent, as the text shows them.
      assert.equal(JSON.stringify(toHost.message.payload),
                   '{"instanceId":"i","epoch":0,"message":{"from":"pane","z":1,"a":2}}');
      const toGuest = all.filter((line) => line.type === 'event' && line.event === 'pane-relay-guest');
      assert.equal(toGuest.length, 1);
      assert.equal(JSON.stringify(toGuest[0].message.payload),
                   '{"instanceId":"i","epoch":3,"message":{"z":1,"a":{"y":2,"b":3}}}');

      const boot = all.find((line) => line.type === 'boot');
      assert.deepEqual([boot.label, boot.writable, boot.configurable], ['pane-a', false, false]);

      if (mode === 'owned') {
        // A borderless window at the bounds of the last set-bounds, owned by the host window.
        const windows = spawnSync('wmctrl', ['-l', '-G'], { env: desktop.env, encoding: 'utf8' }).stdout
          .split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/));
        const host = windows.find((w) => w.slice(7).join(' ') === 'korvi');
        const pane = windows.find((w) => w.slice(2, 6).join(' ') === '100 120 200 150');
        assert.ok(host && pane, JSON.stringify(windows));
        assert.equal(pane.slice(7).join(' '), '');
        const owner = spawnSync('xprop', ['-id', pane[0], 'WM_TRANSIENT_FOR'], { env: desktop.env, encoding: 'utf8' });
        assert.equal(Number(owner.stdout.split('#').pop()), Number(host[0]), owner.stdout);
      }
    } finally {
      await endShell(desktop, shell, report);
    }
  });
}

// A small web server of the test's own on `host`: `routes` maps a path to a handler that
// answers the request; POST bodies to "/report" are collected as JSON in `reports`.
async function pageServer(host, routes) {
  const server = { reports: [], requests: [] };
  server.http = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    server.requests.push(path);
    if (req.method === 'POST' && path === '/report') {
      let body = '';
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => {
        server.reports.push(JSON.parse(body));
        res.writeHead(204, { 'access-control-allow-origin': '*' });
        res.end();
      });
      return;
    }
    const route = routes[path];
    if (!route) {
      res.writeHead(404);
      res.end();
      return;
    }
    route(req, res);
  });
  await new Promise((resolve) => server.http.listen(0, host, resolve));
  server.origin = `http://${host}:${server.http.address().port}`;
  return server;
}

function sendHtml(res, html) {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><meta charset="utf-8">${html}`);
}

// Runs the shell whose host page makes `hostCalls` (a list, or a function of the server's
// port that gives one), listening for `listen` when named; returns the shell, its port and a
// reader of the host page's report lines.
async function launchWithHostCalls(name, hostCalls, env = {}, listen = 'pane-relay-host') {
  const report = join(desktop.home, `${name}.jsonl`);
  const port = await freePort();
  const calls = typeof hostCalls === 'function' ? hostCalls(port) : hostCalls;
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: {
      KORVI_E2E_REPORT: report,
      KORVI_DESKTOP_PORT: String(port),
      KORVI_E2E_PAGE_QUERY: (listen ? `listen=${listen}&` : '') + 'calls=' + encodeURIComponent(JSON.stringify(calls)),
      ...env,
    },
  });
  const pages = () => readJsonLines(report).filter((line) => line.kind === 'page');
  return { shell, report, port, pages };
}

for (const mode of ['native', 'owned']) {
  test(`${mode}: every relay message sent before the pane page listens reaches it`, async () => {
    // The pane's page, the server's own, is held back until the host page has sent all its
    // messages.
    const gate = join(desktop.home, `early-relay-${mode}.gate`);
    const count = 40;
    const messages = Array.from({ length: count }, (_, i) => i);
    const hostCalls = (port) => [
      ['pane_relay_bind', { instanceId: 'q', epoch: 1, label: 'pane-q' }],
      ['pane_webview_window_create', { label: 'pane-q', url: `http://127.0.0.1:${port}/?hold=${encodeURIComponent(gate)}&listen=pane-relay-guest`,
                                       x: 10, y: 10, width: 200, height: 150, visible: true }],
      ...messages.map((i) => ['pane_relay_to_guest', { envelope: ['q', 1, i] }]),
    ];
    const { shell, report, pages } = await launchWithHostCalls(`early-relay-${mode}`, hostCalls, {
      KORVI_NATIVE_CHILD_WEBVIEWS: mode === 'native' ? '' : 'off',
    });
    const received = () => pages().filter((line) => line.type === 'event' && line.event === 'pane-relay-guest')
      .map((line) => line.message.payload.message);
    const release = () => writeFileSync(gate, '');
    try {
      await waitFor('the host page to send every message', () =>
        pages().some((line) => line.type === 'done'), 60000).catch((error) => {
        throw new Error(`${error.message}\npage lines: ${JSON.stringify(pages())}\n${shell.describe()}`);
      });
      const sent = pages().filter((line) => line.type === 'invoke');
      assert.ok(sent.every((line) => line.ok), JSON.stringify(sent.filter((line) => !line.ok)));
      release();
      await waitFor(`${count} messages in the pane`, () => received().length >= count, 30000).catch((error) => {
        throw new Error(`${error.message}: got ${JSON.stringify(received())}\n${shell.describe()}`);
      });
      // Each arrives in a post of its own, and posts may overtake each other.
      assert.deepEqual([...received()].sort((a, b) => a - b), messages);
      assert.doesNotMatch(shell.stderr, /dropped/);
    } finally {
      release();
      await endShell(desktop, shell, report);
    }
  });
}

// An outside page in a pane can read the key its own document calls with. It hands it to
// an outside frame of the pane's next document, a page of the server that may call the relay;
// that frame's raw post must be refused, while the new page's own calls go through.
test('a key read by one document of a pane opens nothing in the next one', async () => {
  let leakedKey = null;
  // The pages name each other's origins; each is read when a page is asked for.
  let serverPort;
  const outside = await pageServer('127.0.0.2', {
    '/first': (req, res) => sendHtml(res, `<script>
      (async () => {
        let key = null;
        const stringify = JSON.stringify;
        JSON.stringify = function (value) {
          if (value && typeof value.key === 'string') key = value.key;
          return stringify.apply(this, arguments);
        };
        await window.__KORVI__.invoke('pane_relay_to_host', {}).catch(() => {});
        JSON.stringify = stringify;
        await fetch('/key', { method: 'POST', body: key });
        location.href = ${JSON.stringify(`http://127.0.0.1:${serverPort}/?`)} + ${JSON.stringify(new URLSearchParams({
          frames: `${outside.origin}/frame`,
          calls: JSON.stringify([['pane_relay_to_host', { envelope: { instanceId: 'k', epoch: 0, message: 'own' } }]]),
        }).toString())};
      })();
    </script>`),
    '/key': (req, res) => {
      let body = '';
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => { leakedKey = body; res.writeHead(204); res.end(); });
    },
    '/frame': (req, res) => sendHtml(res, `<script>
      const channel = window.webkit.messageHandlers.korvi;
      const report = (entry) => fetch('/report', { method: 'POST', body: JSON.stringify(entry) });
      channel.postMessage(JSON.stringify({ key: ${JSON.stringify(leakedKey)}, cmd: 'pane_relay_to_host',
        payload: { envelope: { instanceId: 'k', epoch: 0, message: 'forged' } } })).then(
        (reply) => report({ hasShell: typeof window.__KORVI__ !== 'undefined', reply }),
        (error) => report({ hasShell: typeof window.__KORVI__ !== 'undefined', reply: 'rejected ' + error }));
    </script>`),
  });
  const hostCalls = (port) => {
    serverPort = port;
    return [
      ['pane_relay_bind', { instanceId: 'k', epoch: 1, label: 'pane-k' }],
      ['pane_webview_window_create', { label: 'pane-k', url: `${outside.origin}/first`, x: 10, y: 10, width: 200,
                                       height: 150, visible: true }],
    ];
  };
  const { shell, report, pages } = await launchWithHostCalls('key-leak', hostCalls);
  try {
    await waitFor('the outside frame to report', () => outside.reports.length > 0, 60000).catch((error) => {
      throw new Error(`${error.message}\nrequests: ${outside.requests}\n${shell.describe()}`);
    });
    assert.ok(leakedKey && /^[0-9a-f]+$/.test(leakedKey), `the first document read its key: ${leakedKey}`);
    const own = () => pages().find((line) => line.type === 'invoke' && line.command === 'pane_relay_to_host');
    await waitFor('the pane\'s server page to call', own, 30000);
    assert.deepEqual([own().ok, own().result], [true, null]);
    const [frame] = outside.reports;
    assert.equal(frame.hasShell, false);
    assert.match(frame.reply, /"error":"command refused/);
    // The host page got the new page's own message and nothing from the frame.
    await waitFor('the host page to get the pane page message', () =>
      pages().some((line) => line.type === 'event' && line.message.payload.message === 'own'), 30000);
    const relayed = pages().filter((line) => line.type === 'event').map((line) => line.message.payload.message);
    assert.deepEqual(relayed, ['own']);
  } finally {
    await endShell(desktop, shell, report);
    outside.http.close();
  }
});

// The grants of the server's loopback origin are the server's port's only: a pane that its
// outside page leads to a loopback page of another program can neither relay as the bound
// instance nor listen.
test('a pane led to another loopback page gets none of the server\'s grants', async () => {
  const other = await pageServer('127.0.0.1', {
    '/other': (req, res) => sendHtml(res, `<script>
      const attempt = (command, args) => window.__KORVI__.invoke(command, args)
        .then((result) => ({ command, ok: true, result }), (error) => ({ command, ok: false, error: String(error) }));
      (async () => {
        const outcomes = [
          await attempt('pane_relay_to_host', { envelope: { instanceId: 'a', epoch: 0, message: 'forged' } }),
          await window.__KORVI__.listen('pane-relay-guest', () => {})
            .then(() => ({ command: 'listen', ok: true }), (error) => ({ command: 'listen', ok: false, error: String(error) })),
        ];
        fetch('/report', { method: 'POST', body: JSON.stringify(outcomes) });
      })();
    </script>`),
  });
  const outside = await pageServer('127.0.0.2', {
    '/lead': (req, res) => sendHtml(res, `<script>location.href = ${JSON.stringify(`${other.origin}/other`)};</script>`),
  });
  const hostCalls = [
    ['pane_relay_bind', { instanceId: 'a', epoch: 1, label: 'pane-a' }],
    ['pane_webview_window_create', { label: 'pane-a', url: `${outside.origin}/lead`, x: 10, y: 10, width: 200,
                                     height: 150, visible: true }],
  ];
  const { shell, report, pages } = await launchWithHostCalls('other-loopback', hostCalls);
  try {
    await waitFor('the other loopback page to report', () => other.reports.length > 0, 60000).catch((error) => {
      throw new Error(`${error.message}\nrequests: ${outside.requests} / ${other.requests}\n${shell.describe()}`);
    });
    const [outcomes] = other.reports;
    assert.deepEqual(outcomes.map((outcome) => [outcome.command, outcome.ok]),
                     [['pane_relay_to_host', false], ['listen', false]], JSON.stringify(outcomes));
    for (const outcome of outcomes) assert.match(outcome.error, /not allowed|refused/, JSON.stringify(outcome));
    assert.ok(!pages().some((line) => line.type === 'event'), 'the host page got no message');
  } finally {
    await endShell(desktop, shell, report);
    outside.http.close();
    other.http.close();
  }
});

// Runs the shell with the host page's calls and waits until the page has made them all.
async function hostRun(name, hostCalls, env = {}) {
  const { shell, report, port, pages } = await launchWithHostCalls(name, hostCalls, env, '');
  const lines = () => readJsonLines(report);
  const failed = (error) => {
    throw new Error(`${error.message}\npage lines: ${JSON.stringify(pages(), null, 1)}\n${shell.describe()}`);
  };
  await waitFor('the host page to make its calls', () => pages().some((line) => line.type === 'done'), 90000, 100)
    .catch(failed);
  return { shell, report, port, lines, pages, failed, invokes: () => pages().filter((l) => l.type === 'invoke') };
}

function assertAllOk(invokes) {
  for (const line of invokes) assert.equal(line.ok, true, JSON.stringify(line));
}

// Top-level windows of the shell's process: X id, position and size as the window manager has them.
function shellWindows(pid) {
  const out = spawnSync('wmctrl', ['-l', '-G', '-p'], { env: desktop.env, encoding: 'utf8' }).stdout || '';
  return out.split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/))
    .filter((w) => Number(w[2]) === pid)
    .map(([id, , , x, y, width, height, , ...title]) =>
      ({ id, x: Number(x), y: Number(y), width: Number(width), height: Number(height), title: title.join(' ') }));
}

// A pane on a page of the test server that makes no calls of its own.
const paneAt = (port, label, x, y, width, height) => ['pane_webview_window_create', {
  label, url: `http://127.0.0.1:${port}/?listen=`, x, y, width, height, visible: true }];
const control = (label, action, extra = {}) => ['pane_webview_window_control', { label, action, ...extra }];

test('owned: a pane window keeps its place through hide and show, and far bounds stay on the X range', async () => {
  const run = await hostRun('owned-place', (port) => [
    paneAt(port, 'pane-a', 40, 60, 320, 240),
    control('pane-a', 'show'),
    control('pane-a', 'set-bounds', { x: 100, y: 120, width: 200, height: 150 }),
    control('pane-a', 'hide'),
    control('pane-a', 'show'),
    paneAt(port, 'pane-b', 300, 200, 210, 160),
    control('pane-b', 'show'),
    control('pane-b', 'hide'),
    control('pane-b', 'show'),
    paneAt(port, 'pane-c', 10, 10, 230, 170),
    control('pane-c', 'show'),
    control('pane-c', 'set-bounds', { x: 1e12, y: -1e12, width: 230, height: 170 }),
  ], { KORVI_NATIVE_CHILD_WEBVIEWS: 'off' });
  try {
    assertAllOk(run.invokes());
    const pid = run.shell.child.pid;
    const at = (x, y) => (w) => w.x === x && w.y === y;
    const want = [
      { width: 200, height: 150, where: at(100, 120) },
      { width: 210, height: 160, where: at(300, 200) },
      // Asked for the far right and top of what X11 can hold: the window manager keeps it at
      // the screen's right and top edges. Wrapped around, it went to the left edge instead.
      { width: 230, height: 170, where: (w) => w.x > 1600 - 230 && w.y < 0 },
    ];
    const placed = (w, pane) => w.width === pane.width && w.height === pane.height && pane.where(w);
    await waitFor('the pane windows at their bounds', () => want.every((pane) =>
      shellWindows(pid).some((w) => placed(w, pane))), 20000, 100)
      .catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(shellWindows(pid))}`); });
  } finally {
    await endShell(desktop, run.shell, run.report);
  }
});

// A pane window built visible is shown without a "show" of its own.
const closeCases = {
  shown: (port) => [paneAt(port, 'pane-a', 40, 60, 320, 240), control('pane-a', 'show')],
  hidden: (port) => [paneAt(port, 'pane-a', 40, 60, 320, 240), control('pane-a', 'show'), ['pane_webview_hide_all', {}]],
  'built visible': (port) => [paneAt(port, 'pane-a', 40, 60, 320, 240)],
};
for (const [state, calls] of Object.entries(closeCases)) {
  test(`owned: closing window "main" with a pane window ${state} ends the shell with 0 and stops the server`, async () => {
    const run = await hostRun(`owned-close-${state.replace(' ', '-')}`, calls, { KORVI_NATIVE_CHILD_WEBVIEWS: 'off' });
    try {
      assertAllOk(run.invokes());
      const pid = run.shell.child.pid;
      const host = await waitFor('window "main"', () => shellWindows(pid).find((w) => w.title === 'korvi'));
      closeWindow(desktop, host.id);
      const exit = await run.shell.waitExit(30000).catch(run.failed);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(shellWindows(pid), []);
      // The exit path ended the server's tree and waited for it.
      const server = run.lines().find((line) => line.kind === 'server-start');
      assert.throws(() => process.kill(server.pid, 0), /ESRCH/);
    } finally {
      await endShell(desktop, run.shell, run.report);
    }
  });
}

test('native: creates of one label at once make one pane web view, the others find it', async () => {
  const create = (port) => ['pane_webview_window_create', { label: 'pane-a', url: `http://127.0.0.1:${port}/?listen=`,
    x: 0, y: 0, width: 1, height: 1, visible: true }];
  // The relay debug log, in a temporary directory of this test's own, says of each create
  // whether it added the child web view or found it.
  const tmp = join(desktop.home, 'tmp-one-label');
  mkdirSync(tmp, { recursive: true });
  const run = await hostRun('native-one-label', (port) => [
    ['pane_layout_set_metrics', { metrics: { topHeight: 56 } }],
    { together: Array.from({ length: 8 }, () => create(port)) },
  ], { KORVI_PANE_RELAY_DEBUG: '1', TMPDIR: tmp });
  try {
    const invokes = run.invokes();
    assert.equal(invokes.filter((line) => line.command === 'pane_webview_window_create').length, 8);
    assertAllOk(invokes);
    const log = readFileSync(join(tmp, 'korvi-pane-relay.log'), 'utf8');
    const outcomes = log.split('\n').filter((line) => / create (ADD_CHILD|REUSED) /.test(line))
      .map((line) => / create (\S+) /.exec(line)[1]).sort();
    assert.deepEqual(outcomes, ['ADD_CHILD', ...Array(7).fill('REUSED')], log);
  } finally {
    await endShell(desktop, run.shell, run.report);
  }
});
