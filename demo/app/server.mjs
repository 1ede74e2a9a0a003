// The demo application's server: a page that drives the desktop shell's commands, and the
// credential endpoint the shell pulls from. Plain node:http, nothing installed.
//
// Environment: HOSTNAME and PORT (where to listen; PORT 0 picks a free port),
// KORVI_SHELL_TOKEN (the bearer token the shell presents), KORVI_DESKTOP_CREDENTIAL (the
// credential to start with). It writes neither the token nor any credential anywhere.

import { randomBytes, timingSafeEqual } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PUBLIC_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'public');
const MAX_BODY_BYTES = 16 * 1024;
// The shell's credential store holds at most 1280 UTF-16 code units.
const MAX_CREDENTIAL_UNITS = 1280;

const PAGE_POLICY = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  // The shell's command channel on Windows, besides our own origin.
  "connect-src 'self' ipc: http://ipc.localhost",
  "img-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const STATIC_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8'],
};

const listenHost = (process.env.HOSTNAME ?? '').trim() || '127.0.0.1';
const shellToken = Buffer.from(process.env.KORVI_SHELL_TOKEN ?? '', 'utf8');
let credential = process.env.KORVI_DESKTOP_CREDENTIAL || null;
// Made anew at every start and written into our own page, which sends it back with every
// change: Origin alone is only a browser's word, and any local program can send one.
const pageSecret = Buffer.from(randomBytes(32).toString('hex'), 'utf8');
const PAGE_SECRET_HEADER = 'x-demo-page-secret';

// The host name our own pages are addressed by: what a browser puts in the Host header.
function ownHost(port) {
  const name = listenHost === '0.0.0.0' || listenHost === '::' ? '127.0.0.1' : listenHost;
  return `${name.includes(':') ? `[${name}]` : name}:${port}`;
}

function send(res, status, body, headers = {}) {
  const data = Buffer.from(body, 'utf8');
  res.writeHead(status, {
    'Content-Length': data.length,
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    ...headers,
  });
  res.end(data);
}

const sendText = (res, status, text) => send(res, status, `${text}\n`, { 'Content-Type': 'text/plain; charset=utf-8' });

const sendJson = (res, status, value) =>
  send(res, status, JSON.stringify(value), {
    'Content-Type': 'application/json; charset=utf-8',
    'Cache-Control': 'no-store',
  });

// Constant-time comparison; a text of another length is compared with the secret itself so
// that the time taken does not tell the length either.
function secretMatches(text, secret) {
  if (secret.length === 0 || typeof text !== 'string') return false;
  const given = Buffer.from(text, 'utf8');
  const same = given.length === secret.length;
  return timingSafeEqual(same ? given : secret, secret) && same;
}

function bearerMatches(header) {
  const match = typeof header === 'string' ? /^Bearer (.*)$/i.exec(header) : null;
  return match !== null && secretMatches(match[1], shellToken);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(Object.assign(new Error('body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Changes of state come only from our own page: a fetch with a JSON body from our origin
// that carries the secret of this start. A form on another site cannot send that content
// type or header, and its Origin would differ.
function fromOwnPage(req, port) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  return (
    req.headers.origin === `http://${ownHost(port)}` &&
    type === 'application/json' &&
    secretMatches(req.headers[PAGE_SECRET_HEADER], pageSecret)
  );
}

async function setCredential(req, res, port) {
  if (!fromOwnPage(req, port)) return sendText(res, 403, 'forbidden');
  let value;
  try {
    value = JSON.parse(await readBody(req));
  } catch (error) {
    return sendText(res, error.status ?? 400, error.status ? 'too large' : 'body is not JSON');
  }
  const next = value && typeof value === 'object' ? value.credential : undefined;
  if (next !== null && typeof next !== 'string') return sendText(res, 400, '"credential" must be a string or null');
  if (typeof next === 'string' && next.length > MAX_CREDENTIAL_UNITS) return sendText(res, 413, 'credential too long');
  credential = next === '' ? null : next;
  return sendJson(res, 200, { present: credential !== null });
}

// The pages are read once, at start: a missing file shows at once, not at the first visit.
// The page gets this start's secret in place of its marker.
const SECRET_MARKER = '{{page-secret}}';
function readPage(file) {
  const data = fs.readFileSync(path.join(PUBLIC_DIR, file));
  if (file !== 'index.html') return data;
  const text = data.toString('utf8');
  if (!text.includes(SECRET_MARKER)) throw new Error(`${file} has no ${SECRET_MARKER}`);
  return Buffer.from(text.replaceAll(SECRET_MARKER, pageSecret.toString('utf8')), 'utf8');
}
const pages = Object.fromEntries(
  Object.entries(STATIC_FILES).map(([route, [file, type]]) => [route, { type, data: readPage(file) }]),
);

function serveStatic(req, res, route) {
  const { type, data } = pages[route];
  res.writeHead(200, {
    'Content-Type': type,
    'Content-Length': data.length,
    'Content-Security-Policy': PAGE_POLICY,
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    // The page holds the secret of this start: no copy of it is kept.
    'Cache-Control': 'no-store',
  });
  res.end(req.method === 'HEAD' ? undefined : data);
}

async function handle(req, res, port) {
  // A page elsewhere that points a name of its own at loopback reaches us under that name:
  // answer nothing but our own address.
  if (req.headers.host !== ownHost(port)) return sendText(res, 421, 'misdirected request');
  const route = new URL(req.url, 'http://local').pathname;

  if (route === '/api/desktop/credential') {
    if (req.method !== 'GET') return sendText(res, 405, 'method not allowed');
    if (!bearerMatches(req.headers.authorization)) return sendText(res, 401, 'unauthorized');
    return sendJson(res, 200, { credential });
  }
  if (route === '/api/credential') {
    if (req.method === 'GET') return sendJson(res, 200, { present: credential !== null });
    if (req.method === 'POST') return setCredential(req, res, port);
    return sendText(res, 405, 'method not allowed');
  }
  if (STATIC_FILES[route]) {
    if (req.method !== 'GET' && req.method !== 'HEAD') return sendText(res, 405, 'method not allowed');
    return serveStatic(req, res, route);
  }
  return sendText(res, 404, 'not found');
}

const server = http.createServer((req, res) => {
  // Every reply closes its connection: the shell reads its replies until the server closes.
  res.setHeader('Connection', 'close');
  handle(req, res, server.address().port).catch(() => {
    if (!res.headersSent) sendText(res, 500, 'internal error');
    else res.destroy();
  });
});

server.on('error', (error) => {
  process.stderr.write(`[demo] cannot listen on ${listenHost}:${process.env.PORT}: ${error.message}\n`);
  process.exit(1);
});

const port = Number(process.env.PORT ?? '');
if (!/^[0-9]+$/.test((process.env.PORT ?? '').trim()) || port > 65535) {
  process.stderr.write(`[demo] PORT must be a port number, got ${JSON.stringify(process.env.PORT ?? null)}\n`);
  process.exit(1);
}

server.listen(port, listenHost, () => {
  process.stdout.write(`[demo] listening on http://${ownHost(server.address().port)}/\n`);
});

function shutDown() {
  server.close(() => process.exit(0));
  server.closeAllConnections?.();
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', shutDown);
process.on('SIGINT', shutDown);
