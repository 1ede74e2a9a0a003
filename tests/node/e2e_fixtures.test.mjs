// The end-to-end fixtures keep the contract their README promises to the shell's tests.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../e2e/fixtures');
const UNPACK = path.join(FIXTURES, 'unpack.mjs');
const SERVER = path.join(FIXTURES, 'server.mjs');
const TOKEN = 'ab'.repeat(32);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvi-e2e-fixtures-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let counter = 0;
const reportFile = () => path.join(scratch, `report-${++counter}.jsonl`);
// The complete lines only: a fixture may be in the middle of writing its last one.
function readReport(file) {
  if (!fs.existsSync(file)) return [];
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.pop();
  return lines.filter(Boolean).map((line) => JSON.parse(line));
}

function start(script, args, env) {
  const child = spawn(process.execPath, [script, ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (out.stdout += chunk));
  child.stderr.on('data', (chunk) => (out.stderr += chunk));
  out.exit = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  return { child, out };
}

// Waits until `predicate` holds or the fixture that should make it hold has ended: a fixture
// on a loaded machine may take long to start, but one that has ended will never report. The
// deadline only turns a hang into a message.
async function waitFor(predicate, what, fixture, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const ended = fixture.child.exitCode !== null || fixture.child.signalCode !== null;
    const value = predicate();
    if (value) return value;
    if (ended) throw new Error(`the fixture ended before ${what}: ${fixture.out.stderr}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    let reply = '';
    socket.on('data', (chunk) => (reply += chunk));
    socket.on('error', reject);
    socket.on('close', () => resolve(reply));
  });
}

const lastLine = (text) => text.split('\n').filter((line) => line.trim()).at(-1) ?? '';

test('the test unpacker answers each mode as documented', async () => {
  const cases = [
    { mode: '', code: 0, check: (line) => assert.equal(JSON.parse(line).ok, true) },
    { mode: 'unpacked', code: 0, check: (line) => assert.equal(JSON.parse(line).unpacked, true) },
    { mode: 'payload-missing', code: 1, check: (line) => assert.equal(JSON.parse(line).code, 'payload-missing') },
    { mode: 'bad-json', code: 0, check: (line) => assert.throws(() => JSON.parse(line)) },
    { mode: 'no-report', code: 0, check: (line) => assert.equal(line, '') },
    { mode: 'exit-nonzero', code: 3, check: (line) => assert.equal(JSON.parse(line).ok, true) },
    // Modes of the server are not the unpacker's business.
    { mode: 'stderr-exit', code: 0, check: (line) => assert.equal(JSON.parse(line).ok, true) },
  ];
  for (const { mode, code, check } of cases) {
    const file = reportFile();
    const { out } = start(UNPACK, ['--payload-dir', '/some/payload', '--json'], {
      KORVI_E2E_MODE: mode,
      KORVI_E2E_REPORT: file,
    });
    assert.equal(await out.exit, code, mode);
    check(lastLine(out.stdout));
    const [entry] = readReport(file);
    assert.equal(entry.kind, 'unpack');
    assert.deepEqual(entry.argv, ['--payload-dir', '/some/payload', '--json']);
    assert.equal(entry.env.KORVI_E2E_MODE, mode);
  }
});

test('the test unpacker names the test server as its server entry', async () => {
  const { out } = start(UNPACK, ['--payload-dir', 'p', '--json'], {});
  await out.exit;
  assert.equal(JSON.parse(lastLine(out.stdout)).serverJs, SERVER);
});

test('the test server reports its start, requests and page outcomes', async () => {
  const file = reportFile();
  const server = start(SERVER, ['extra-arg'], {
    KORVI_E2E_REPORT: file,
    HOSTNAME: '127.0.0.1',
    PORT: '0',
    KORVI_SHELL_TOKEN: TOKEN,
    KORVI_DESKTOP_CREDENTIAL: 'cred-1',
  });
  try {
    const listening = await waitFor(() => readReport(file).find((entry) => entry.kind === 'listening'), 'listening', server);
    const startLine = readReport(file).find((entry) => entry.kind === 'server-start');
    assert.deepEqual(startLine.argv, ['extra-arg']);
    assert.equal(startLine.env.KORVI_SHELL_TOKEN, TOKEN);
    const { port } = listening;
    const ask = (token) =>
      exchange(
        port,
        `GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
          'Accept: application/json\r\nConnection: close\r\n\r\n',
      );
    assert.match(await ask(TOKEN), /^HTTP\/1\.1 200[^]*\r\n\r\n\{"credential":"cred-1"\}$/);
    assert.match(await ask('wrong'), /^HTTP\/1\.1 401/);
    const body = JSON.stringify({ type: 'invoke', command: 'quit', ok: true, result: null });
    await exchange(
      port,
      `POST /report HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
    );
    const page = readReport(file).find((entry) => entry.kind === 'page');
    assert.equal(page.command, 'quit');
    const requests = readReport(file).filter((entry) => entry.kind === 'request');
    assert.equal(requests[0].headers.authorization, `Bearer ${TOKEN}`);
    assert.match(await exchange(port, `GET /?run=quit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`), /e2e\.js/);
    const script = await exchange(port, 'GET /e2e.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.doesNotThrow(() => new Function(script.slice(script.indexOf('\r\n\r\n') + 4)));
  } finally {
    server.child.kill('SIGTERM');
  }
  await waitFor(() => readReport(file).find((entry) => entry.kind === 'signal'), 'the signal line', server);
});

test('the test server fails as its modes ask', async () => {
  const failing = start(SERVER, [], { KORVI_E2E_MODE: 'stderr-exit', PORT: '0' });
  assert.equal(await failing.out.exit, 1);
  assert.equal(failing.out.stderr, 'e2e server: failing on purpose\n');

  const flood = start(SERVER, [], { KORVI_E2E_MODE: 'stderr-flood', PORT: '0' });
  assert.equal(await flood.out.exit, 1);
  assert.equal(flood.out.stderr.length, 9994);

  const file = reportFile();
  const silent = start(SERVER, [], { KORVI_E2E_MODE: 'never-answer', KORVI_E2E_REPORT: file, PORT: '0' });
  try {
    const { port } = await waitFor(() => readReport(file).find((entry) => entry.kind === 'listening'), 'listening', silent);
    const reply = await Promise.race([
      exchange(port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n'),
      new Promise((resolve) => setTimeout(() => resolve('(silent)'), 400)),
    ]);
    assert.equal(reply, '(silent)');
  } finally {
    silent.child.kill('SIGKILL');
  }
});

test('the test server starts late or with children when asked', async () => {
  const slowFile = reportFile();
  const slow = start(SERVER, [], { KORVI_E2E_MODE: 'slow-start', KORVI_E2E_DELAY_MS: '600', KORVI_E2E_REPORT: slowFile, PORT: '0' });
  try {
    const started = await waitFor(() => readReport(slowFile).find((entry) => entry.kind === 'server-start'), 'start', slow);
    const listening = await waitFor(() => readReport(slowFile).find((entry) => entry.kind === 'listening'), 'listening', slow);
    assert.ok(listening.time - started.time >= 550);
  } finally {
    slow.child.kill('SIGKILL');
  }

  const file = reportFile();
  const parent = start(SERVER, [], { KORVI_E2E_MODE: 'spawn-children', KORVI_E2E_REPORT: file, PORT: '0' });
  let pids = [];
  try {
    ({ pids } = await waitFor(() => readReport(file).find((entry) => entry.kind === 'children'), 'children', parent));
    assert.equal(pids.length, 3);
    for (const pid of pids) process.kill(pid, 0); // alive
    await waitFor(() => readReport(file).find((entry) => entry.kind === 'listening'), 'listening', parent);
  } finally {
    parent.child.kill('SIGKILL');
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
});

test('a mode file takes the place of the mode variable, and the page query stands in for an empty one', async () => {
  const modeFile = path.join(scratch, `modes-${++counter}.txt`);
  const unpack = (env) => start(UNPACK, ['--payload-dir', 'p', '--json'], { KORVI_E2E_MODE_FILE: modeFile, ...env });
  // Without the file the variable decides; with it, the file does.
  assert.equal(await unpack({ KORVI_E2E_MODE: 'exit-nonzero' }).out.exit, 3);
  fs.writeFileSync(modeFile, ' payload-missing ,unpacked\n');
  assert.equal(await unpack({ KORVI_E2E_MODE: 'exit-nonzero' }).out.exit, 1);

  const file = reportFile();
  const server = start(SERVER, [], { KORVI_E2E_REPORT: file, PORT: '0', KORVI_E2E_PAGE_QUERY: 'run=quit&nav=/x' });
  try {
    const { port } = await waitFor(() => readReport(file).find((entry) => entry.kind === 'listening'), 'listening', server);
    const reply = await exchange(port, 'GET /e2e.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(reply, /new URLSearchParams\(location\.search \|\| "run=quit&nav=\/x"\)/);
  } finally {
    server.child.kill('SIGKILL');
  }
});

test('the test server holds its answers until the gate opens, waits for files and serves chunks', async () => {
  const file = reportFile();
  const gate = path.join(scratch, `gate-${++counter}`);
  const server = start(SERVER, [], { KORVI_E2E_MODE: 'held-answers', KORVI_E2E_GATE: gate, KORVI_E2E_REPORT: file, PORT: '0' });
  try {
    const { port } = await waitFor(() => readReport(file).find((entry) => entry.kind === 'listening'), 'listening', server);
    let answered = false;
    const held = exchange(port, 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n').then((reply) => {
      answered = true;
      return reply;
    });
    // The request is in, its answer is not.
    await waitFor(() => readReport(file).some((entry) => entry.kind === 'request' && entry.url === '/'), 'the request line', server);
    assert.equal(answered, false);
    fs.writeFileSync(gate, '');
    assert.match(await held, /^HTTP\/1\.1 200[^]*e2e\.js/);

    const waited = path.join(scratch, `waited-${++counter}`);
    let done = false;
    const wait = exchange(port, `GET /wait?for=${encodeURIComponent(waited)} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`)
      .then((reply) => { done = true; return reply; });
    await waitFor(() => readReport(file).some((entry) => entry.kind === 'request' && entry.url.startsWith('/wait')), 'the wait', server);
    assert.equal(done, false);
    fs.writeFileSync(waited, '');
    assert.match(await wait, /^HTTP\/1\.1 204/);
    assert.match(await exchange(port, 'GET /chunk.js?7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'),
      /^HTTP\/1\.1 200[^]*text\/javascript/);
  } finally {
    server.child.kill('SIGKILL');
  }
});

test('the test server\'s downloads end where asked: whole, short of their length, inside a chunk or between two', async () => {
  const file = reportFile();
  const server = start(SERVER, [], { KORVI_E2E_REPORT: file, PORT: '0' });
  try {
    const { port } = await waitFor(() => readReport(file).find((entry) => entry.kind === 'listening'), 'listening', server);
    // Ten bytes of body, "korvi korv".
    const cases = [
      { query: 'size=10', length: '10', body: 'korvi korv' },
      { query: 'size=10&cut=4', length: '10', body: 'korv' },
      { query: 'size=10&cut=half', length: '10', body: 'korvi' },
      { query: 'size=10&chunked&chunk=4', length: null, body: '4\r\nkorv\r\n4\r\ni ko\r\n2\r\nrv\r\n0\r\n\r\n' },
      { query: 'size=10&chunked&chunk=4&cut=6', length: null, body: '4\r\nkorv\r\n4\r\ni ' },
      { query: 'size=10&chunked&chunk=4&cut=8', length: null, body: '4\r\nkorv\r\n4\r\ni ko\r\n' },
    ];
    for (const { query, length, body } of cases) {
      const reply = await exchange(port, `GET /download/a.bin?${query} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      const [head, ...rest] = reply.split('\r\n\r\n');
      assert.match(head, /^HTTP\/1\.1 200 OK\r\n[^]*content-disposition: attachment; filename="a\.bin"/i, query);
      assert.equal(/\r\ncontent-length: (\d+)/i.exec(head)?.[1] ?? null, length, query);
      assert.equal(/\r\ntransfer-encoding: chunked/i.test(head), length === null, query);
      assert.equal(rest.join('\r\n\r\n'), body, query);
    }
  } finally {
    server.child.kill('SIGKILL');
  }
});

test('the stranger takes its port once it is free and serves a script that makes its calls', async () => {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const { port } = holder.address();
  const calls = [['load_credential', {}], ['listen', { event: 'e' }]];
  const stranger = start(path.join(FIXTURES, 'stranger.mjs'), [JSON.stringify({ host: '127.0.0.1', port, calls })], {});
  const lines = () => stranger.out.stdout.split('\n').slice(0, -1).map((line) => JSON.parse(line));
  try {
    // Busy for a while: it waits, and listens once the port is free.
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(lines(), []);
    await new Promise((resolve) => holder.close(resolve));
    const listening = await waitFor(() => lines().find((line) => line.kind === 'listening'), 'listening', stranger);
    assert.equal(listening.port, port);
    const script = await exchange(port, 'GET /any/chunk.js?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    const body = script.slice(script.indexOf('\r\n\r\n') + 4);
    assert.doesNotThrow(() => new Function(body));
    assert.ok(body.includes(JSON.stringify(calls)), body);
    assert.match(await exchange(port, 'GET /somewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'), /src="\/stranger\.js"/);
    await exchange(port, 'POST /loot HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}');
    const loot = await waitFor(() => lines().find((line) => line.kind === 'request' && line.url === '/loot'), 'the loot', stranger);
    assert.equal(loot.body, '{}');
  } finally {
    stranger.child.kill('SIGKILL');
  }
});
