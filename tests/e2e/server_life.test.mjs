// The real shell trusts only its own server, and only while it runs, and the server ends with
// the shell: a program that binds the port of a server that has ended gets neither the token
// (sync_credential) nor the host web view (a reload of the page); a program squatting on the
// first port is passed over; a shell killed outright takes its server with it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, waitFor, readJsonLines, endShell, alive } from './lib/desktop.mjs';
import { escapeRegExp } from './lib/start_page.mjs';

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

let cases = 0;
// Its fixed ports lie below the system's range for the local ends of connections (32768 up).
function runShell({ port, query = '', modes = '' }) {
  const root = join(desktop.home, `case-${++cases}`);
  mkdirSync(root, { recursive: true });
  const reportFile = join(root, 'report.jsonl');
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: {
      KORVI_E2E_REPORT: reportFile,
      KORVI_E2E_MODE: modes,
      KORVI_E2E_PAGE_QUERY: query,
      KORVI_E2E_RUNTIME_ROOT: join(root, 'runtime'),
      KORVI_DESKTOP_PORT: String(port),
      KORVI_DEFAULT_CWD: root,
    },
  });
  const lines = (kind) => readJsonLines(reportFile).filter((line) => line.kind === kind);
  return { shell, reportFile, lines, pages: (type) => lines('page').filter((line) => line.type === type) };
}

// A program that binds the port once it is free again and records what reaches it. It stands
// in for the server's page's own posts (they go wherever the page's origin now points) and
// opens the page's gate; anything else that arrives came from the shell.
async function lateBinder(port) {
  const requests = [];
  const posts = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      if (req.url === '/gate') {
        res.writeHead(200).end('open');
      } else if (req.url === '/report' && req.method === 'POST') {
        posts.push(JSON.parse(body));
        res.writeHead(204).end();
      } else {
        requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization });
        res.writeHead(200, { 'content-type': 'application/json' }).end('{"credential":"from the binder"}');
      }
    });
  });
  await waitFor(`port ${port} to be free`, () => new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => resolve(true));
  }));
  return { requests, posts, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('a program that binds the port of a server that has ended gets neither the token nor the host web view', async () => {
  const port = 30100;
  const calls = encodeURIComponent(JSON.stringify([['sync_credential', {}]]));
  const run = runShell({ port, query: `gate=1&calls=${calls}&nav=${encodeURIComponent('/?reloaded=1')}` });
  let binder;
  try {
    await waitFor('the server\'s page', () => run.lines('request').some((line) => line.url === '/gate'), 60000);
    const [start] = run.lines('server-start');
    process.kill(start.pid, 'SIGKILL');
    binder = await lateBinder(port);
    // The shell says that the server has ended and leads the host web view back to the start
    // page; whatever the server's page still got to ask meanwhile was refused.
    await run.shell.waitStderr(new RegExp(escapeRegExp(`[desktop] 本地服务器已退出: 端口 ${port}\n`)));
    await run.shell.waitStderr(new RegExp(escapeRegExp(`[desktop] 启动失败: 本地服务器已退出\n`)));
    for (const sync of binder.posts.filter((post) => post.type === 'invoke' && post.command === 'sync_credential')) {
      assert.equal(sync.ok, false);
      assert.match(sync.error, /^(server 尚未就绪|command "sync_credential" is not allowed for web view "main-host" on this page)$/);
    }
    // The engine tells the host's own document from a frame's only at the response, so the
    // reload may reach the binder once, but without the token.
    assert.ok(binder.requests.length <= 1, JSON.stringify(binder.requests));
    assert.ok(binder.requests.every((request) => request.authorization === undefined), JSON.stringify(binder.requests));
  } finally {
    await binder?.close();
    await endShell(desktop, run.shell, run.reportFile);
  }
});

// Many servers close their listener on SIGTERM and exit only once they have drained; meanwhile
// any program can bind the port. The shell trusts the port only while the server's own
// process tree listens on it.
test('a server that closes its listener and runs on leaves its port to nobody: no token, no host web view', async () => {
  const port = 30400;
  const calls = encodeURIComponent(JSON.stringify([['sync_credential', {}], ['sync_credential', {}]]));
  const run = runShell({ port, modes: 'unlisten-on-term', query: `gate=1&calls=${calls}&nav=${encodeURIComponent('/?reloaded=1')}` });
  let binder;
  try {
    await waitFor('the server\'s page', () => run.lines('request').some((line) => line.url === '/gate'), 60000);
    const [start] = run.lines('server-start');
    process.kill(start.pid, 'SIGTERM');
    await waitFor('the server to close its listener', () => run.lines('unlistened').length > 0);
    binder = await lateBinder(port);
    // The first pull finds the port in other hands and does not connect; from then on the
    // server counts as lost, the shell says so and leads the host web view to the start page's
    // error view, which may come before the page could tell what it was answered.
    await run.shell.waitStderr(new RegExp(escapeRegExp(`[desktop] 本地服务器已失去端口 ${port}\n`)));
    await run.shell.waitStderr(new RegExp(escapeRegExp(`[desktop] 启动失败: 本地服务器已失去端口\n`)));
    assert.ok(alive(start.pid), 'the server still runs');
    const [first, ...later] = binder.posts.filter((post) => post.type === 'invoke');
    if (first) assert.deepEqual([first.command, first.ok, first.error], ['sync_credential', false, 'server 尚未就绪']);
    for (const sync of later) {
      assert.deepEqual([sync.ok, sync.error],
        [false, 'command "sync_credential" is not allowed for web view "main-host" on this page']);
    }
    assert.ok(binder.requests.length <= 1, JSON.stringify(binder.requests));
    assert.ok(binder.requests.every((request) => request.authorization === undefined), JSON.stringify(binder.requests));
  } finally {
    await binder?.close();
    await endShell(desktop, run.shell, run.reportFile);
  }
});

test('a shell killed outright takes its server with it', async () => {
  const run = runShell({ port: 30200 });
  try {
    await waitFor('the server\'s page', () => run.pages('load').length > 0, 60000);
    const [start] = run.lines('server-start');
    assert.ok(alive(start.pid));
    run.shell.child.kill('SIGKILL');
    await run.shell.waitExit();
    await waitFor(`the server ${start.pid} to end`, () => !alive(start.pid));
  } finally {
    await endShell(desktop, run.shell, run.reportFile);
  }
});

// A program on the port whose accept queue is full: a listener with a backlog of one,
// stopped so that it accepts nothing, and connections that fill its queue. A further connect
// to it neither succeeds nor is refused; it waits.
async function squatter(port) {
  const child = spawn(process.execPath, ['-e', `require('net').createServer().listen({ port: ${port}, host: '127.0.0.1', backlog: 1 }, () => console.log('up'))`], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  process.kill(child.pid, 'SIGSTOP');
  const queued = [];
  let full = false;
  for (let attempt = 0; attempt < 16 && !full; attempt++) {
    const socket = connect(port, '127.0.0.1');
    socket.on('error', () => {});
    queued.push(socket);
    const made = await new Promise((resolve) => {
      socket.once('connect', () => resolve(true));
      setTimeout(() => resolve(false), 300).unref();
    });
    full = !made;
  }
  return { full, close: () => { for (const socket of queued) socket.destroy(); child.kill('SIGKILL'); } };
}

test('a program that squats on the first port with a full accept queue leaves the server the next port', async () => {
  const port = 30300;
  const squat = await squatter(port);
  assert.ok(squat.full, 'the squatter\'s queue is full');
  const run = runShell({ port });
  try {
    await waitFor('the server\'s page', () => run.pages('load').length > 0, 60000).catch((error) => {
      error.message += `\n${run.shell.describe()}`;
      throw error;
    });
    const [start] = run.lines('server-start');
    assert.equal(start.env.PORT, String(port + 1));
  } finally {
    squat.close();
    await endShell(desktop, run.shell, run.reportFile);
  }
});
