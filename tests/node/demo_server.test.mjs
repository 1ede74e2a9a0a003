// The demo server as the shell meets it: raw HTTP over loopback, requests byte for byte as
// the shell sends them.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SERVER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../demo/app/server.mjs');
const TOKEN = 'c0ffee'.repeat(10) + 'abcd';
const INITIAL = 'initial-credential-7f3a';
const CHANGED = 'changed-credential-91bd';

function startServer(env) {
  const child = spawn(process.execPath, [SERVER], {
    env: { ...process.env, HOSTNAME: '127.0.0.1', PORT: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = { text: '' };
  child.stdout.on('data', (chunk) => (output.text += chunk));
  child.stderr.on('data', (chunk) => (output.text += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const listening = new Promise((resolve, reject) => {
    child.stdout.on('data', () => {
      const match = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(output.text);
      if (match) resolve(Number(match[1]));
    });
    exited.then(() => reject(new Error(`server ended: ${output.text}`)));
  });
  listening.catch(() => {}); // a test that expects the end awaits `exited` instead
  return { child, output, exited, listening };
}

// Sends the bytes and reads until the server closes, as the shell does.
function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    const chunks = [];
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.setTimeout(5000, () => reject(new Error('no close within 5 s')));
    socket.on('close', () => {
      const reply = Buffer.concat(chunks).toString('utf8');
      const split = reply.indexOf('\r\n\r\n');
      const head = reply.slice(0, split);
      resolve({ status: Number(head.split(' ')[1]), head, body: reply.slice(split + 4) });
    });
  });
}

function request(port, { method = 'GET', target = '/', host = `127.0.0.1:${port}`, headers = {}, body = '' }) {
  const lines = [`${method} ${target} HTTP/1.1`];
  if (host !== null) lines.push(`Host: ${host}`);
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  if (body) lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
  lines.push('Connection: close');
  return exchange(port, `${lines.join('\r\n')}\r\n\r\n${body}`);
}

// The shell's credential request, exactly.
const credentialRequest = (port, token = TOKEN) =>
  exchange(
    port,
    `GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      'Accept: application/json\r\nConnection: close\r\n\r\n',
  );

// The secret the server wrote into its own page, read as the page's script reads it.
async function pageSecretOf(port) {
  const page = await request(port, { target: '/' });
  const match = /<meta name="page-secret" content="([0-9a-f]{64})">/.exec(page.body);
  assert.ok(match, `no page secret in the page: ${page.body.slice(0, 400)}`);
  return match[1];
}

// The page's own request; `headers` replaces or (with null) drops any of its headers.
const setCredential = (port, secret, credential, headers = {}) =>
  request(port, {
    method: 'POST',
    target: '/api/credential',
    headers: Object.fromEntries(
      Object.entries({
        Origin: `http://127.0.0.1:${port}`,
        'Content-Type': 'application/json',
        'X-Demo-Page-Secret': secret,
        ...headers,
      }).filter(([, value]) => value !== null),
    ),
    body: JSON.stringify({ credential }),
  });

describe('demo server', () => {
  let server;
  let port;
  let secret;
  before(async () => {
    server = startServer({ KORVI_SHELL_TOKEN: TOKEN, KORVI_DESKTOP_CREDENTIAL: INITIAL });
    port = await server.listening;
    secret = await pageSecretOf(port);
  });
  after(() => server.child.kill('SIGKILL'));

  test('answers the shell with the credential it started with', async () => {
    const reply = await credentialRequest(port);
    assert.equal(reply.status, 200);
    assert.match(reply.head, /\r\nContent-Length: \d+/i);
    assert.doesNotMatch(reply.head, /Transfer-Encoding/i);
    assert.deepEqual(JSON.parse(reply.body), { credential: INITIAL });
  });

  test('refuses requests addressed to any other host', async () => {
    const hosts = ['localhost:' + port, 'rebound.example:' + port, `127.0.0.1:${port + 1}`, '127.0.0.1', '', null];
    for (const host of hosts) {
      for (const target of ['/', '/api/desktop/credential', '/api/credential']) {
        const reply = await request(port, { target, host, headers: { Authorization: `Bearer ${TOKEN}` } });
        assert.ok([400, 421].includes(reply.status), `${host} ${target}: ${reply.status}`);
        assert.ok(!reply.body.includes(INITIAL));
      }
    }
  });

  test('refuses a wrong or missing token', async () => {
    const authorizations = [
      null,
      '',
      'Bearer ',
      `Bearer ${TOKEN.slice(0, -1)}0`,
      `Bearer ${TOKEN.slice(0, -1)}`,
      `Bearer ${TOKEN}0`,
      `Bearer ${TOKEN.toUpperCase()}`,
      `Basic ${TOKEN}`,
      TOKEN,
    ];
    for (const authorization of authorizations) {
      const headers = authorization === null ? {} : { Authorization: authorization };
      const reply = await request(port, { target: '/api/desktop/credential', headers });
      assert.equal(reply.status, 401, String(authorization));
      assert.ok(!reply.body.includes(INITIAL));
    }
  });

  test('its own page changes the credential the shell pulls', async () => {
    assert.equal((await setCredential(port, secret, CHANGED)).status, 200);
    assert.deepEqual(JSON.parse((await credentialRequest(port)).body), { credential: CHANGED });
    assert.equal((await setCredential(port, secret, null)).status, 200);
    assert.deepEqual(JSON.parse((await credentialRequest(port)).body), { credential: null });
  });

  test('refuses changes that do not come from its own page', async () => {
    // A program that sends the page's Origin but holds no page of this start.
    const other = startServer({ KORVI_SHELL_TOKEN: TOKEN });
    const otherSecret = await pageSecretOf(await other.listening).finally(() => other.child.kill('SIGKILL'));
    const refused = [
      { Origin: 'http://evil.example' },
      { Origin: `http://localhost:${port}` },
      { Origin: 'null' },
      { Origin: null },
      { 'Content-Type': 'text/plain' },
      { 'Content-Type': 'application/x-www-form-urlencoded' },
      { 'X-Demo-Page-Secret': null },
      { 'X-Demo-Page-Secret': '' },
      { 'X-Demo-Page-Secret': otherSecret },
      { 'X-Demo-Page-Secret': `${secret.slice(0, -1)}${secret.endsWith('0') ? '1' : '0'}` },
      { 'X-Demo-Page-Secret': secret.slice(0, -1) },
      { 'X-Demo-Page-Secret': `${secret}0` },
      { 'X-Demo-Page-Secret': secret.toUpperCase() },
    ];
    for (const headers of refused) {
      assert.equal((await setCredential(port, secret, 'attacker', headers)).status, 403, JSON.stringify(headers));
    }
    const bad = await request(port, {
      method: 'POST',
      target: '/api/credential',
      headers: { Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json', 'X-Demo-Page-Secret': secret },
      body: '{"credential": 5}',
    });
    assert.equal(bad.status, 400);
    assert.notEqual(JSON.parse((await credentialRequest(port)).body).credential, 'attacker');
  });

  test('serves its page under a content security policy', async () => {
    const page = await request(port, { target: '/' });
    assert.equal(page.status, 200);
    assert.match(page.head, /Content-Security-Policy: default-src 'none'; script-src 'self'/);
    assert.match(page.body, /<script src="app.js"><\/script>/);
    assert.equal((await request(port, { target: '/app.js' })).status, 200);
    assert.equal((await request(port, { target: '/../server.mjs' })).status, 404);
    assert.equal((await request(port, { target: '/public/app.js' })).status, 404);
  });
});

test('without a token nobody gets the credential', async () => {
  const server = startServer({ KORVI_SHELL_TOKEN: '', KORVI_DESKTOP_CREDENTIAL: INITIAL });
  const port = await server.listening;
  try {
    for (const token of ['', 'x']) assert.equal((await credentialRequest(port, token)).status, 401);
  } finally {
    server.child.kill('SIGKILL');
  }
});

test('never writes the token or a credential, and ends on SIGTERM', async (t) => {
  const server = startServer({ KORVI_SHELL_TOKEN: TOKEN, KORVI_DESKTOP_CREDENTIAL: INITIAL });
  t.after(() => server.child.kill('SIGKILL'));
  const port = await server.listening;
  await credentialRequest(port);
  await credentialRequest(port, 'wrong');
  const secret = await pageSecretOf(port);
  assert.equal((await setCredential(port, secret, CHANGED)).status, 200);
  await credentialRequest(port);
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  for (const text of [TOKEN, INITIAL, CHANGED, secret]) assert.ok(!server.output.text.includes(text));
  assert.match(server.output.text, /listening on/);
});

test('a port it cannot use ends it with a message on standard error', async () => {
  const blocker = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => blocker.once('listening', resolve));
  try {
    for (const PORT of [String(blocker.address().port), 'eighty', '70000']) {
      const server = startServer({ PORT, KORVI_SHELL_TOKEN: TOKEN });
      const { code } = await server.exited;
      assert.equal(code, 1, PORT);
      assert.match(server.output.text, /\[demo\] /);
      assert.ok(!server.output.text.includes(TOKEN));
    }
  } finally {
    blocker.close();
  }
});
