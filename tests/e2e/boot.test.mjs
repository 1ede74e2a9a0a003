// The boot of the real shell under Xvfb on the test payload: the start page, then the
// server's page in the host web view; what the server is started with; every start failure
// on the start page's error view with Retry and Quit; the exit path stopping the server's
// process tree; the host navigation and the capability grants seen from the server's page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chownSync, copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  KORVI_BIN, FIXTURES, startDesktop, launchShell, closeWindow, screenshot, countColour, readJsonLines, waitFor,
  installTestBrowser, alive,
} from './lib/desktop.mjs';
import {
  shotsDir, DARK, SPINNER_TOP, RETRY_FACE, RETRY_FACE_DISABLED, PAGE_TEXT, occurrences, escapeRegExp,
  shotWhen, errorViewShown, loadingViewShown, buttons, press, expectErrorView as expectShellErrorView,
  mainWindow as shellWindow,
} from './lib/start_page.mjs';

const SOURCE_DIR = process.env.KORVI_SOURCE_DIR;

const TOKEN_GIVEN = ` ${'0123456789ABCDEF'.repeat(4)}\n`;
const TOKEN = '0123456789abcdef'.repeat(4);
const STORED_CREDENTIAL = '  stored credential, kept as it is ';

let desktop;
let keyring;
const leftovers = new Set();

// ---------------------------------------------------------------------------------------
// A private Secret Service for the whole file, so the credential the server is given comes
// from a real keyring and no user's keyring is ever reached.

async function startKeyring(home) {
  const addressFile = join(home, 'keyring-bus');
  const pidFile = join(home, 'keyring-holder');
  const holder = spawn(join(SOURCE_DIR, 'tests/support/with-keyring'), ['sh', '-c',
    `printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > '${addressFile}.tmp' && mv '${addressFile}.tmp' '${addressFile}' && ` +
    `echo $$ > '${pidFile}' && exec sleep 100000`], { stdio: 'ignore' });
  const address = await waitFor('the keyring session', () =>
    existsSync(addressFile) && existsSync(pidFile) && readFileSync(addressFile, 'utf8'), 20000);
  return {
    address,
    store(secret) {
      execFileSync('secret-tool', ['store', '--label=e2e', 'service', 'korvi-desktop', 'username', 'desktop-credential'],
        { input: secret, env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
    },
    stop() {
      // Ending the holder lets with-keyring stop its daemon and bus and remove its files.
      try { process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGTERM'); } catch { /* gone */ }
      return new Promise((resolve) => { if (holder.exitCode !== null) resolve(); else holder.on('exit', resolve); });
    },
  };
}

// ---------------------------------------------------------------------------------------
// One boot case: its own directory with a copy of the shell, the report file, a first port
// of its own and the default working directory of the server. The first ports lie below the
// system's range for the local ends of connections (32768 up), so no connection holds one.

function layoutShell(root, payload = FIXTURES) {
  const bin = join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  copyFileSync(KORVI_BIN, join(bin, 'korvi'));
  symlinkSync(execFileSync('sh', ['-c', 'command -v node'], { encoding: 'utf8' }).trim(), join(bin, 'node'));
  symlinkSync(payload, join(bin, 'payload'));
  return join(bin, 'korvi');
}

let cases = 0;

function bootCase(on, { port, env = {}, payload, files = {}, modes }) {
  const root = join(on.home, `case-${++cases}${payload === 'none' ? '-<b>bold<b>&amp;' : ''}`);
  mkdirSync(root, { recursive: true });
  let payloadDir = payload;
  if (payload === 'none') {
    payloadDir = join(root, 'empty-payload');
    mkdirSync(payloadDir);
  }
  const executable = layoutShell(root, payloadDir);
  const cwd = join(root, 'cwd');
  mkdirSync(cwd);
  // A file is its text, or { text, uid } for one that belongs to another user.
  for (const [name, content] of Object.entries(files)) {
    if (content === 'dir') mkdirSync(join(cwd, name));
    else if (typeof content === 'string') writeFileSync(join(cwd, name), content);
    else {
      writeFileSync(join(cwd, name), content.text);
      chownSync(join(cwd, name), content.uid, content.uid);
    }
  }
  const reportFile = join(root, 'report.jsonl');
  const modeFile = join(root, 'modes.txt');
  const gateFile = join(root, 'gate');
  if (modes !== undefined) writeFileSync(modeFile, modes);
  const shell = launchShell(on, {
    executable,
    env: {
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      KORVI_E2E_REPORT: reportFile,
      KORVI_E2E_MODE_FILE: modeFile,
      KORVI_E2E_GATE: gateFile,
      KORVI_E2E_RUNTIME_ROOT: join(root, 'runtime'),
      KORVI_RUNTIME_ROOT: join(root, 'runtime'),
      KORVI_DESKTOP_PORT: String(port),
      KORVI_DEFAULT_CWD: cwd,
      ...env,
    },
  });
  const run = {
    root, cwd, shell, port,
    report: () => readJsonLines(reportFile),
    kinds: (kind) => readJsonLines(reportFile).filter((line) => line.kind === kind),
    pages: (type) => readJsonLines(reportFile).filter((line) => line.kind === 'page' && (!type || line.type === type)),
    setModes: (modes) => writeFileSync(modeFile, modes),
    // Ends a slow unpack that waits for the test to have looked at the screen.
    openGate: () => writeFileSync(gateFile, ''),
    // A time-out says what the page reported and what the shell wrote meanwhile.
    waitPage: (type, timeoutMs = 30000) =>
      waitFor(`a page report "${type}"`, () => run.pages(type)[0], timeoutMs, 100).catch((error) => {
        error.message += `\npage: ${JSON.stringify(run.pages().map(({ type: t, command, ok, error: e }) =>
          ({ t, command, ok, e })))}\n${shell.describe()}`;
        throw error;
      }),
    // Server and child processes this run reported; whatever is left at the end is ended.
    processes: () => [...run.kinds('server-start').map((line) => line.pid),
      ...run.kinds('children').flatMap((line) => line.pids)],
  };
  return run;
}

async function finish(run) {
  run.shell.kill();
  for (const pid of run.processes()) leftovers.add(pid);
}

// ---------------------------------------------------------------------------------------
// Looking at the start page.

async function mainWindow(on, run) {
  return shellWindow(on, run.shell);
}

// The error view with this title and detail, written once to standard error as well.
function expectErrorView(on, run, title, detail, shotName) {
  return expectShellErrorView(on, run.shell, title, detail, shotName);
}

async function quitThroughButton(on, run, view) {
  press(on, view.buttons.quit);
  assert.deepEqual(await run.shell.waitExit(20000), { code: 0, signal: null });
}

// Listeners on every port of the range, so that the port search finds none free.
async function occupyPorts(first, count) {
  const servers = [];
  for (let port = first; port < first + count; port++) {
    const server = createServer((socket) => socket.destroy());
    await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, '127.0.0.1', resolve); });
    servers.push(server);
  }
  return { close: () => Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve)))) };
}

// Whether a server could listen on the loopback port now.
function canListen(port) {
  const server = createServer();
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A port that the local end of an open connection holds, as any program's outgoing
// connection holds one: a connection to it is refused, yet no server can listen there.
async function holdPortByConnection() {
  const server = createServer(() => {});
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(0, '127.0.0.1', resolve); });
  const client = connect(server.address().port, '127.0.0.1');
  await new Promise((resolve, reject) => { client.once('error', reject); client.once('connect', resolve); });
  return {
    port: client.localPort,
    close: () => { client.destroy(); return new Promise((resolve) => server.close(resolve)); },
  };
}

// ---------------------------------------------------------------------------------------

let slowDesktop;
let slowRun;

before(async () => {
  desktop = await startDesktop();
  keyring = await startKeyring(desktop.home);
  // The time-out case waits out the full start time-out; it runs on a display of its own
  // while the other cases go on here.
  slowDesktop = await startDesktop();
  slowRun = bootCase(slowDesktop, { port: 31900, env: { KORVI_E2E_MODE: 'never-answer' } });
});

after(async () => {
  if (slowRun) await finish(slowRun);
  for (const pid of leftovers) {
    if (alive(pid)) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  await keyring?.stop();
  await slowDesktop?.stop();
  await desktop?.stop();
});

test('the start page gives way to the server\'s page, started with the shell\'s arguments and environment', async () => {
  keyring.store(STORED_CREDENTIAL);
  const run = bootCase(desktop, {
    port: 32000,
    env: {
      KORVI_E2E_MODE: 'unpack-slow', KORVI_E2E_DELAY_MS: '60000', ELECTRON_RUN_AS_NODE: '1',
      KORVI_SHELL_TOKEN: TOKEN_GIVEN, KORVI_DEFAULT_SOURCE: '  a source  ',
    },
    files: { '.env': 'E2E_FROM_ENV=dot-env\n', '.env.local': 'E2E_FROM_ENV_LOCAL=dot-env-local\n' },
  });
  try {
    const { geometry } = await mainWindow(desktop, run);
    await shotWhen(desktop, 'boot-start-page.png', geometry, loadingViewShown(geometry));
    run.openGate();

    const load = await run.waitPage('load');
    assert.equal(load.href, `http://127.0.0.1:${run.port}/`);
    assert.deepEqual([load.hasShell, load.hasInvoke, load.hasListen], [true, true, true]);
    await run.waitPage('done');
    const shot = await shotWhen(desktop, 'boot-server-page.png', geometry, (s) =>
      countColour(s, geometry, SPINNER_TOP, 20) === 0 && countColour(s, geometry, PAGE_TEXT, 10) > 200);
    assert.ok(countColour(shot, geometry, DARK, 3) > geometry.width * geometry.height * 0.8);

    const bin = join(run.root, 'bin');
    const [unpack] = run.kinds('unpack');
    assert.deepEqual(unpack.argv, ['--payload-dir', join(bin, 'payload'), '--json']);
    assert.equal(unpack.env.ELECTRON_RUN_AS_NODE, '1', 'the unpacker inherits the shell\'s environment unchanged');

    const [start] = run.kinds('server-start');
    const env = start.env;
    const expected = {
      KORVI_DESKTOP_RELEASE: '1',
      KORVI_DEFAULT_SOURCE: '  a source  ',
      KORVI_DEFAULT_CWD: run.cwd,
      KORVI_DESKTOP_CREDENTIAL: STORED_CREDENTIAL,
      PORT: String(run.port),
      HOSTNAME: '127.0.0.1',
      KORVI_AUTOSTART: '1',
      KORVI_DESKTOP: '1',
      KORVI_SHELL_TOKEN: TOKEN,
      KORVI_SHELL_PID: String(run.shell.child.pid),
      KORVI_NODE_BIN: join(bin, 'node'),
    };
    for (const [key, value] of Object.entries(expected)) assert.equal(env[key], value, key);
    assert.equal('ELECTRON_RUN_AS_NODE' in env, false);
    assert.equal(env.E2E_FROM_ENV, 'dot-env');
    assert.equal(env.E2E_FROM_ENV_LOCAL, 'dot-env-local');
    assert.deepEqual(start.execArgv, [
      `--env-file-if-exists=${join(run.cwd, '.env')}`, `--env-file-if-exists=${join(run.cwd, '.env.local')}`]);
    assert.deepEqual(start.argv, []);
    assert.equal(start.cwd, FIXTURES);
    assert.equal(start.ppid, run.shell.child.pid);

    const runtime = join(run.root, 'runtime');
    const gc = await waitFor('the runtime collection', () => run.kinds('gc')[0]);
    assert.deepEqual(gc.argv, ['--gc', '--runtime-root', runtime, '--keep', join(runtime, 'runtime-e2e')]);
    assert.doesNotMatch(run.shell.stderr, /启动失败|拒绝导航/);
  } finally {
    await finish(run);
  }
});

// Node runs what an env file's NODE_OPTIONS asks for, inside the server that holds the shell
// token: a ".env" that another user put in the default working directory is not handed to
// it, and the user's own ".env.local" beside it still is.
test('an env file of another user is left out with a line naming it, and the user\'s own is still read', async () => {
  const NOBODY = 65534;
  const marker = join(desktop.home, 'planted-script-ran');
  const script = join(desktop.home, 'planted.cjs');
  writeFileSync(script, `require('node:fs').writeFileSync(${JSON.stringify(marker)}, String(process.pid));\n`);
  const run = bootCase(desktop, {
    port: 32800,
    files: {
      '.env': { text: `NODE_OPTIONS=--require ${script}\nE2E_FROM_ENV=planted\n`, uid: NOBODY },
      '.env.local': 'E2E_FROM_ENV_LOCAL=own\n',
    },
  });
  try {
    await run.waitPage('load');
    // The server has started and answered: a required script would have run before it.
    assert.equal(existsSync(marker), false, 'the planted script ran in the server');
    const [start] = run.kinds('server-start');
    assert.deepEqual(start.execArgv, [`--env-file-if-exists=${join(run.cwd, '.env.local')}`]);
    assert.equal(start.env.E2E_FROM_ENV_LOCAL, 'own');
    assert.equal('E2E_FROM_ENV' in start.env, false);
    await run.shell.waitStderr(/\[desktop\] 已忽略环境文件 /);
    const lines = run.shell.stderr.split('\n').filter((line) => line.startsWith('[desktop] 已忽略环境文件 '));
    assert.deepEqual(lines, [`[desktop] 已忽略环境文件 ${join(run.cwd, '.env')}: 属于其他用户`]);
  } finally {
    await finish(run);
  }
});

// Each start failure, as the start page and standard error show it; Quit then ends the shell.
const failures = [
  {
    name: 'an unpacker that reports payload-missing',
    port: 32100,
    env: { KORVI_E2E_MODE: 'payload-missing' },
    title: '无法准备运行时',
    detail: () => '随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：e2e: payload missing on purpose（payload-missing）',
    check: (run) => assert.equal(run.kinds('server-start').length, 0),
  },
  {
    // The directory's name holds markup, which the page must show as the text it is.
    name: 'a payload directory without unpack.mjs',
    port: 32200,
    payload: 'none',
    title: '无法准备运行时',
    detail: (run) => `随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：随包解包器缺失：${join(run.root, 'bin', 'payload', 'unpack.mjs')}（payload-missing）`,
    check: (run) => assert.deepEqual(run.report(), [], 'nothing was started'),
  },
  {
    name: 'twenty busy ports from the first one',
    port: 32300,
    busy: 20,
    title: '无法启动：端口不可用',
    detail: () => '本地服务器找不到可用端口（从 32300 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。',
    check: (run) => assert.equal(run.kinds('server-start').length, 0),
  },
  {
    name: 'a server that writes a line to its error output and exits with code 1',
    port: 32400,
    env: { KORVI_E2E_MODE: 'stderr-exit' },
    title: '本地服务器启动失败',
    detail: () => '本地服务器在就绪前退出（退出码 1）。\n\n错误输出：\ne2e server: failing on purpose',
    check: (run) => assert.equal(run.kinds('server-start').length, 1),
  },
];

for (const failure of failures) {
  test(`${failure.name}: the error view shows its title and detail, and Quit exits with code 0`, async () => {
    const ports = failure.busy ? await occupyPorts(failure.port, failure.busy) : null;
    const run = bootCase(desktop, { port: failure.port, env: failure.env, payload: failure.payload });
    try {
      const view = await expectErrorView(desktop, run, failure.title, failure.detail(run),
        `boot-error-${failure.port}.png`);
      failure.check(run);
      await quitThroughButton(desktop, run, view);
    } finally {
      await finish(run);
      await ports?.close();
    }
  });
}

test('a first port that the local end of a connection holds is passed over: the server starts on the next one', async () => {
  const held = await holdPortByConnection();
  // The port after it, unless some program holds that one too.
  let next = held.port + 1;
  while (!(await canListen(next))) next++;
  const run = bootCase(desktop, { port: held.port });
  try {
    const load = await run.waitPage('load');
    assert.equal(load.href, `http://127.0.0.1:${next}/`);
    assert.deepEqual(run.kinds('server-start').map((start) => start.env.PORT), [String(next)]);
    assert.doesNotMatch(run.shell.stderr, /启动失败/);
  } finally {
    await finish(run);
    await held.close();
  }
});

test('a first port on which another program listens on the IPv6 wildcard only is passed over: the server starts on the next one', async () => {
  // As nginx's "listen [::]:P" does: an IPv4 connection to P is refused and 127.0.0.1:P can
  // still be bound, yet a connection to [::1]:P would reach the stranger.
  const port = 31200;
  const stranger = createServer((socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    stranger.once('error', reject);
    stranger.listen({ host: '::', port, ipv6Only: true }, resolve);
  });
  const run = bootCase(desktop, { port });
  try {
    const load = await run.waitPage('load');
    assert.equal(load.href, `http://127.0.0.1:${port + 1}/`);
    assert.deepEqual(run.kinds('server-start').map((start) => start.env.PORT), [String(port + 1)]);
    assert.doesNotMatch(run.shell.stderr, /启动失败/);
  } finally {
    await finish(run);
    await new Promise((resolve) => stranger.close(resolve));
  }
});

// The web engine refuses to load from a few ports (1, 7, 9, 11, ...): those are passed over too,
// or the window would stay blank with no error.
const ENGINE_REFUSED = new Set([1, 7, 9, 11, 13, 15, 17, 19]);

test('a first port of 0 is no port: the search goes on from port 1, past the ports the engine refuses', async () => {
  // The tests may run as a user who cannot open ports below 1024; those count as busy.
  let expected = null;
  for (let port = 1; port < 20 && expected === null; port++) {
    if (!ENGINE_REFUSED.has(port) && await canListen(port)) expected = port;
  }
  const run = bootCase(desktop, { port: 0 });
  try {
    if (expected === null) {
      await expectErrorView(desktop, run, '无法启动：端口不可用',
        '本地服务器找不到可用端口（从 0 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。', 'boot-port-0.png');
      return;
    }
    await run.waitPage('load');
    assert.deepEqual(run.kinds('server-start').map((start) => start.env.PORT), [String(expected)]);
    assert.ok(run.kinds('request').some((request) => request.headers.host === `127.0.0.1:${expected}`),
      'the readiness probe asked the server on its port');
    assert.doesNotMatch(run.shell.stderr, /启动失败/);
  } finally {
    await finish(run);
  }
});

test('Retry boots again with both buttons out of reach until it answers, and a later Retry reaches the server', async () => {
  const run = bootCase(desktop, { port: 32500, env: { KORVI_E2E_DELAY_MS: '60000' }, modes: 'payload-missing' });
  const detail = '随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：e2e: payload missing on purpose（payload-missing）';
  try {
    const first = await expectErrorView(desktop, run, '无法准备运行时', detail, 'boot-retry-1-error.png');
    assert.ok(countColour(first.shot, first.geometry, RETRY_FACE, 6) > 300, 'Retry is drawn enabled');
    assert.ok(countColour(first.shot, first.geometry, RETRY_FACE_DISABLED, 6) < 20);

    // The second boot takes its time in the unpacker and fails again.
    run.setModes('unpack-slow,payload-missing');
    press(desktop, first.buttons.retry);
    // A second press of either button right after the first finds them gone and starts nothing.
    press(desktop, first.buttons.retry);
    press(desktop, first.buttons.quit);
    await shotWhen(desktop, 'boot-retry-2-loading.png', first.geometry, (shot) =>
      loadingViewShown(first.geometry)(shot) && countColour(shot, first.geometry, RETRY_FACE, 12) === 0 &&
      countColour(shot, first.geometry, RETRY_FACE_DISABLED, 12) === 0);
    run.openGate();
    await waitFor('the second unpack', () => run.kinds('unpack').length === 2);
    await run.shell.waitStderr(/(\[desktop\] 启动失败: [^]*){2}/, 20000);
    const again = await shotWhen(desktop, 'boot-retry-2-error.png', first.geometry, (shot) =>
      errorViewShown(first.geometry)(shot) && countColour(shot, first.geometry, RETRY_FACE, 6) > 300);
    assert.ok(countColour(again, first.geometry, RETRY_FACE_DISABLED, 6) < 20, 'the buttons are enabled again');
    assert.equal(run.kinds('unpack').length, 2);
    assert.equal(run.shell.exit, null);

    // The third boot succeeds: the host web view goes to the server.
    run.setModes('');
    press(desktop, buttons(again, first.geometry).retry);
    await run.waitPage('load');
    assert.equal(run.kinds('unpack').length, 3);
    assert.equal(occurrences(run.shell.stderr, '[desktop] 启动失败: '), 2);
  } finally {
    await finish(run);
  }
});

// The exit path stops the server and the processes it started, however the exit is asked.
const exits = [
  { name: '`quit` from the server\'s page', port: 32600, query: 'run=quit' },
  { name: 'closing the window through the window manager', port: 32700, close: true },
  { name: 'a terminal\'s interrupt (SIGINT)', port: 32750, signal: 'SIGINT' },
  { name: 'the session\'s SIGTERM', port: 32760, signal: 'SIGTERM' },
];

for (const exit of exits) {
  test(`${exit.name} stops the server and its child processes and exits with code 0`, async () => {
    const run = bootCase(desktop, {
      port: exit.port,
      env: { KORVI_E2E_MODE: 'spawn-children', ...(exit.query ? { KORVI_E2E_PAGE_QUERY: exit.query } : {}) },
      // Only ".env.local" is a file here; a directory named ".env" is no env file.
      files: { '.env': 'dir', '.env.local': 'E2E_FROM_ENV_LOCAL=1\n' },
    });
    try {
      await run.waitPage('load');
      const [start] = run.kinds('server-start');
      assert.deepEqual(start.execArgv, [`--env-file-if-exists=${join(run.cwd, '.env.local')}`]);
      const pids = run.processes();
      assert.equal(pids.length, 4);
      if (exit.close) {
        await run.waitPage('done');
        for (const pid of pids) assert.ok(alive(pid), `process ${pid} runs`);
        closeWindow(desktop, (await mainWindow(desktop, run)).window.id);
      }
      if (exit.signal) {
        await run.waitPage('done');
        run.shell.child.kill(exit.signal);
      }
      assert.deepEqual(await run.shell.waitExit(20000), { code: 0, signal: null });
      for (const pid of pids) assert.equal(alive(pid), false, `process ${pid} has ended`);
    } finally {
      await finish(run);
    }
  });
}

test('from the server\'s page an outside address opens in the default browser and the page stays', async () => {
  const opened = installTestBrowser(desktop.home);
  const target = 'https://example.com/x?from=korvi';
  const run = bootCase(desktop, { port: 31800, env: { KORVI_E2E_PAGE_QUERY: `nav=${encodeURIComponent(target)}` } });
  try {
    await run.waitPage('navigating');
    await waitFor('the test browser to be asked', () =>
      existsSync(opened) && readFileSync(opened, 'utf8').split('\n').includes(target), 15000);
    const { geometry } = await mainWindow(desktop, run);
    await sleep(500);
    const shot = screenshot(desktop, join(shotsDir, 'boot-external-link.png'));
    assert.ok(countColour(shot, geometry, DARK, 3) > geometry.width * geometry.height * 0.8, 'the server\'s page still shows');
    assert.equal(run.pages('load').length, 1);
    assert.doesNotMatch(run.shell.stderr, /拒绝导航|打开外链失败/);
  } finally {
    await finish(run);
  }
});

test('from the server\'s page the same server named localhost is refused and never loaded', async () => {
  const port = 31000;
  const target = `http://localhost:${port}/elsewhere`;
  const run = bootCase(desktop, { port, env: { KORVI_E2E_PAGE_QUERY: `nav=${encodeURIComponent(target)}` } });
  try {
    await run.shell.waitStderr(new RegExp(escapeRegExp(`[desktop] 拒绝导航: ${target}\n`)));
    await sleep(500);
    // A load the page starts is known to be the host's own document only by its answer, so
    // the server may be asked once; its page never loads.
    assert.ok(run.kinds('request').filter((line) => line.url === '/elsewhere').length <= 1);
    assert.equal(run.pages('load').length, 1);
  } finally {
    await finish(run);
  }
});

test('the server\'s page in the host web view may call the host\'s commands and no pane or plugin command', async () => {
  const refusal = (command) => `command "${command}" is not allowed`;
  const pickDir = join(desktop.home, 'picked folder');
  const allowed = [
    ['pick_directory', {}],
    ['store_credential', { credential: 'from the page' }],
    ['load_credential', {}],
    ['sync_credential', {}],
    ['clear_credential', {}],
    ['pane_relay_bind', {}],
    ['pane_relay_unbind', {}],
    ['pane_relay_to_guest', {}],
    ['pane_layout_set_mode', {}],
    ['pane_layout_set_metrics', {}],
    ['pane_layout_is_native', {}],
    ['pane_layout_debug_state', {}],
    ['pane_webview_window_create', {}],
    ['pane_webview_window_control', {}],
    ['pane_webview_cleanup', {}],
    ['pane_webview_hide_all', {}],
    ['platform:event.listen', { event: 'e2e-matrix' }],
    ['platform:window.title', {}],
  ];
  const refused = [
    ['pane_relay_to_host', { envelope: {} }],
    ['plugin:dialog.message', { message: 'hello' }],
    ['plugin:opener.open_url', { url: 'https://example.com/' }],
  ];
  const calls = [...allowed, ...refused, ['retry', {}]];
  const run = bootCase(desktop, {
    port: 31100,
    env: {
      KORVI_DESKTOP_STUB_PICK_DIR: pickDir,
      KORVI_E2E_PAGE_QUERY: `listen=startup-error&calls=${encodeURIComponent(JSON.stringify(calls))}`,
    },
  });
  try {
    // `retry` comes last and boots again, stopping the server; that boot fails in the
    // unpacker, and its report leads the host web view back to the start page, so the page
    // may be gone before it can tell the reply of `retry`.
    await waitFor('the first unpack', () => run.kinds('unpack').length === 1);
    run.setModes('payload-missing');
    await waitFor('every call before the retry', () =>
      run.pages('invoke').some((line) => line.command === 'plugin:opener.open_url'), 90000);
    await run.shell.waitStderr(/\[desktop\] 启动失败: 无法准备运行时\n/, 90000);
    const replies = new Map(run.pages('invoke').map((line) => [line.command, line]));
    for (const [command] of allowed) {
      const reply = replies.get(command);
      assert.ok(reply, `${command} answered`);
      if (!reply.ok) assert.doesNotMatch(reply.error, /is not allowed/, command);
    }
    assert.equal(replies.get('pick_directory').result, pickDir);
    assert.equal(replies.get('store_credential').ok, true, JSON.stringify(replies.get('store_credential')));
    assert.equal(replies.get('load_credential').result, 'from the page');
    assert.equal(replies.get('sync_credential').ok, true, JSON.stringify(replies.get('sync_credential')));
    assert.equal(replies.get('pane_layout_is_native').result, true);
    assert.equal(typeof replies.get('platform:event.listen').result, 'number');
    assert.equal(replies.get('platform:window.title').result, 'korvi');
    for (const [command] of refused) {
      const reply = replies.get(command);
      assert.equal(reply.ok, false, command);
      assert.ok(reply.error.startsWith(refusal(command)), `${command}: ${reply.error}`);
    }
    if (replies.has('retry')) assert.deepEqual([replies.get('retry').ok, replies.get('retry').result], [true, null]);
    for (const event of run.pages('event')) {
      assert.deepEqual([event.event, event.message.payload.title], ['startup-error', '无法准备运行时']);
    }
    assert.equal(run.kinds('unpack').length, 2);
    assert.equal(run.pages('load').length, 1);
  } finally {
    await finish(run);
  }
});

test('a server that never answers fails after the 60-second start time-out with its process tree ended', async () => {
  const run = slowRun;
  const view = await expectErrorView(slowDesktop, run, '启动超时',
    '本地服务器在 60 秒（60000ms）内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。', 'boot-error-timeout.png');
  const [start] = run.kinds('server-start');
  assert.ok(start);
  assert.ok(run.kinds('listening')[0], 'the server was listening all along');
  assert.ok(Date.now() - start.time >= 60000, 'the shell waited out the time-out');
  assert.equal(alive(start.pid), false);
  await quitThroughButton(slowDesktop, run, view);
});
