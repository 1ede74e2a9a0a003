// The host navigation hook on the real GTK backend: outside addresses go to the desktop's
// default handler, other loopback addresses are refused, the recorded origin loads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, existsSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';

import { join } from 'node:path';

import {
  startDesktop, waitFor, waitForWindow, installTestBrowser, launchShell, fixtureShell, readJsonLines, endShell,
} from './lib/desktop.mjs';

if (!process.env.KORVI_NAV_PROBE) throw new Error('KORVI_NAV_PROBE must name the navigation probe (ctest sets it)');

let desktop;
let server;
let port;
const hits = [];

before(async () => {
  desktop = await startDesktop();
  server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>server</title><p>server page</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
});

after(async () => {
  server.close();
  await desktop?.stop();
});

function startProbe() {
  const child = spawn(process.env.KORVI_NAV_PROBE, [], { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const probe = { child, stderr: '', lines: [] };
  child.stderr.on('data', (d) => { probe.stderr += d.toString('utf8'); });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
  });
  probe.send = (command) => new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(command + '\n');
  });
  probe.url = async () => (await probe.send('url')).replace(/^url /, '');
  // Waits until the web view shows `expected`; a time-out names the addresses seen meanwhile.
  probe.waitUrl = async (what, expected, timeoutMs = 10000) => {
    const seen = new Set();
    await waitFor(what, async () => {
      const url = await probe.url();
      seen.add(url);
      return url === expected;
    }, timeoutMs).catch((error) => {
      error.message += ` (seen: ${JSON.stringify([...seen])})`;
      throw error;
    });
  };
  // Waits until the probe has written `text` on standard error; a time-out shows what it wrote.
  probe.waitStderr = (what, text) => waitFor(what, () => probe.stderr.includes(text)).catch((error) => {
    error.message += `\nstderr: ${probe.stderr}`;
    throw error;
  });
  // The page itself goes to `url`, which is refused: the page shown still acts on its own.
  probe.refuses = async (url) => {
    assert.equal(await probe.send(`go ${url}`), 'ok');
    await probe.waitStderr(`the refusal of ${url}`, `[desktop] 拒绝导航: ${url}\n`);
  };
  return probe;
}

test('the hook opens outside addresses externally, refuses other loopback ones, loads the recorded origin', async () => {
  const opened = installTestBrowser(desktop.home);
  const probe = startProbe();
  try {
    await waitForWindow(desktop, 'nav-probe');
    const start = 'korvi://localhost/index.html';
    await waitFor('the probe page', async () => (await probe.url()) === start);

    // An outside web address: handed to the default handler, the web view stays.
    assert.equal(await probe.send('go https://example.com/docs?q=1'), 'ok');
    await waitFor('the test browser to be asked', () =>
      existsSync(opened) && readFileSync(opened, 'utf8').includes('https://example.com/docs?q=1'), 15000);
    // The address may read empty for a moment while a refused load is undone.
    await probe.waitUrl('the web view to stay on its page', start);

    // The server before its origin is recorded, and another loopback address: refused.
    for (const url of [`http://127.0.0.1:${port}/page`, `http://127.0.0.2:${port}/`, 'http://[::1]:31416/']) {
      assert.equal(await probe.send(`go ${url}`), 'ok');
      await waitFor(`the refusal of ${url}`, () => probe.stderr.includes(`[desktop] 拒绝导航: ${url}\n`));
    }
    // The address may read empty for a moment while a refused load is undone.
    await probe.waitUrl('the web view to stay on its page', start);
    // A load the page starts is known to be the host's own document only by its answer, so
    // the server may have been asked once; its page never showed. A load the shell asks
    // for is judged before anything is fetched.
    assert.ok(hits.every((hit) => hit === '/page'), JSON.stringify(hits));
    hits.length = 0;
    const refusals = () => probe.stderr.split(`[desktop] 拒绝导航: http://127.0.0.1:${port}/page\n`).length - 1;
    const before = refusals();
    assert.equal(await probe.send(`nav http://127.0.0.1:${port}/page`), `error 拒绝导航: http://127.0.0.1:${port}/page`);
    await waitFor('the refusal of the shell\'s own load', () => refusals() === before + 1);
    await probe.waitUrl('the web view to stay on its page', start);
    assert.deepEqual(hits, []);

    // Recorded for a process that does not hold the port (the probe itself): refused, and
    // forgotten, so it stays refused.
    assert.equal(await probe.send(`origin http://127.0.0.1:${port} ${probe.child.pid}`), 'ok');
    for (let round = 0; round < 2; round += 1) {
      const seen = refusals();
      assert.equal(await probe.send(`nav http://127.0.0.1:${port}/page`), 'error 拒绝导航: ' + `http://127.0.0.1:${port}/page`);
      await waitFor('the refusal of a port another process holds', () => refusals() === seen + 1);
    }
    await probe.waitUrl('the web view to stay on its page', start);
    assert.deepEqual(hits, []);

    // Once recorded for the process that listens (this one), the server's origin loads; the
    // same server named "localhost" does not.
    assert.equal(await probe.send(`origin http://127.0.0.1:${port} ${process.pid}`), 'ok');
    assert.equal(await probe.send(`nav http://127.0.0.1:${port}/page`), 'ok');
    await waitFor('the server page to be fetched', () => hits.includes('/page'));
    await probe.waitUrl('the server page', `http://127.0.0.1:${port}/page`, 20000);
    assert.equal(await probe.send(`go http://localhost:${port}/other`), 'ok');
    await waitFor('the refusal of localhost', () =>
      probe.stderr.includes(`[desktop] 拒绝导航: http://localhost:${port}/other\n`));
    await probe.waitUrl('the web view to stay on the server page', `http://127.0.0.1:${port}/page`);

    // Text that is not a URL is refused by navigate_host itself and touches nothing.
    assert.match(await probe.send('nav not a url'), /^error 非法 URL not a url: /);
    assert.equal(await probe.url(), `http://127.0.0.1:${port}/page`);
    assert.doesNotMatch(readFileSync(opened, 'utf8'), /127\.0\.0|localhost|::1/);
  } finally {
    probe.child.kill('SIGKILL');
  }
});

// The hook reads the origin recorded when the answer comes: a load the shell asked for while
// the server ran, answered after the server's end (its origin forgotten), does not commit.
test('a load the shell asked for is judged again at its answer, against the origin recorded then', async () => {
  let held = null;
  const late = createServer((req, res) => {
    held = res;
  });
  await new Promise((resolve) => late.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${late.address().port}/late`;
  const probe = startProbe();
  try {
    await waitForWindow(desktop, 'nav-probe');
    const start = 'korvi://localhost/index.html';
    await waitFor('the probe page', async () => (await probe.url()) === start);
    assert.equal(await probe.send(`origin http://127.0.0.1:${late.address().port} ${process.pid}`), 'ok');
    assert.equal(await probe.send(`nav ${url}`), 'ok');
    await waitFor('the server to be asked', () => held !== null);
    assert.equal(await probe.send('origin -'), 'ok');
    held.writeHead(200, { 'content-type': 'text/html' });
    held.end('<!doctype html><title>late</title><p>answered after the end</p>');
    const refusal = `[desktop] 拒绝导航: ${url}\n`;
    await probe.waitStderr('the refusal of the late answer', refusal);
    await probe.waitUrl('the web view to stay on its page', start);
    // A later refusal, reported after everything of the late load was handled.
    await probe.refuses(`http://127.0.0.2:${late.address().port}/after`);
    assert.equal(probe.stderr.split(refusal).length - 1, 1, probe.stderr);
    assert.equal(await probe.url(), start);
  } finally {
    probe.child.kill('SIGKILL');
    late.close();
    late.closeAllConnections();
  }
});

// A load the shell asked for, led by its answer to a file address: WebKit ends the page's
// process, and the page that was showing comes back.
test('a load the shell asked for that is redirected to a file address leaves the page that was showing', async () => {
  const redirecting = createServer((req, res) => {
    res.writeHead(302, { location: 'file:///etc/passwd' });
    res.end();
  });
  await new Promise((resolve) => redirecting.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${redirecting.address().port}`;
  const probe = startProbe();
  try {
    await waitForWindow(desktop, 'nav-probe');
    const start = 'korvi://localhost/index.html';
    await waitFor('the probe page', async () => (await probe.url()) === start);
    assert.equal(await probe.send(`origin ${origin} ${process.pid}`), 'ok');
    assert.equal(await probe.send(`nav ${origin}/to-a-file`), 'ok');
    await probe.waitStderr('the page to come back', `[desktop] 网页进程意外结束: ${start}\n`);
    await probe.waitUrl('the start page again', start);
    // The page is back and acts on its own again.
    await probe.refuses(`http://127.0.0.2:${redirecting.address().port}/after`);
  } finally {
    probe.child.kill('SIGKILL');
    redirecting.close();
  }
});

// Frames load inside the server's page as they are: the hook judges the host web view's own
// documents only. A frame gets neither the page API nor a key that opens the channel.
test('a server page keeps its outside frames: nothing goes to the browser or is refused, frames cannot call', async () => {
  const opened = installTestBrowser(desktop.home);
  rmSync(opened, { force: true });
  const reports = [];
  const frameHits = [];
  const frames = createServer((req, res) => {
    frameHits.push(`${req.method} ${req.url}`);
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => { reports.push(JSON.parse(body)); res.writeHead(204); res.end(); });
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><p>outside frame</p><script>
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvi;
      // The page goes on to its own outside address only once this report is in.
      const report = (entry) => fetch('/report', { method: 'POST', body: JSON.stringify(entry) })
        .finally(() => parent.postMessage('reported', '*'));
      const seen = { hasShell: typeof window.__KORVI__ !== 'undefined' };
      if (!channel) report({ ...seen, reply: 'no channel' });
      else channel.postMessage(JSON.stringify({ cmd: 'platform:window.title' })).then(
        (reply) => report({ ...seen, reply }), (error) => report({ ...seen, reply: 'rejected ' + error }));
    </script>`);
  });
  await new Promise((resolve) => frames.listen(0, '127.0.0.2', resolve));
  const frameUrl = `http://127.0.0.2:${frames.address().port}/video`;
  // An outside frame on a name that never resolves, then one that answers; then the page
  // itself goes to an outside address, which the browser must get, after everything else.
  // The page waits for the frame: the engine stops a page's loads once a load of its own
  // starts, even one that the hook refuses at its answer.
  const last = 'https://after-the-frames.invalid/';
  const report = join(desktop.home, 'frames.jsonl');
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: {
      KORVI_E2E_REPORT: report,
      KORVI_E2E_PAGE_QUERY: new URLSearchParams({ frames: `http://map.invalid/embed,${frameUrl}`, navwait: '1', nav: last }).toString(),
    },
  });
  try {
    await waitFor('the outside frame to report', () => reports.length > 0, 60000).catch((error) => {
      // What the page's server saw, without the environments of the start lines.
      const page = readJsonLines(report).map((line) =>
        (line.kind === 'request' ? `${line.method} ${line.url}` : [line.kind, line.type].filter(Boolean).join(' ')));
      throw new Error(`${error.message}\nframe server: ${JSON.stringify(frameHits)}\npage: ${JSON.stringify(page)}\n${shell.describe()}`);
    });
    await waitFor('the browser to get the page\'s own outside address', () =>
      existsSync(opened) && readFileSync(opened, 'utf8').includes(last), 60000).catch((error) => {
      throw new Error(`${error.message}\nopened: ${existsSync(opened) ? readFileSync(opened, 'utf8') : ''}\n${shell.describe()}`);
    });
    assert.equal(readFileSync(opened, 'utf8'), `${last}\n`);
    assert.equal(reports.length, 1);
    assert.equal(reports[0].hasShell, false);
    assert.match(reports[0].reply, /"error":"command refused/);
    assert.doesNotMatch(shell.stderr, /拒绝导航/);
    const load = readJsonLines(report).find((line) => line.kind === 'page' && line.type === 'load');
    assert.equal(load.hasShell, true);
  } finally {
    await endShell(desktop, shell, report);
    frames.close();
  }
});

// The server's page led by its server's redirect to a refused address: the refusal is said
// and the page goes on. Another web address is refused (or opened outside) before anything of
// it commits, so the page stays as it was. For a data address WebKit puts an empty document
// of its own in the page's place, and for a file address it ends the page's process, both
// before it asks anything: there the page that was showing comes back, as a new document.
const redirects = [
  { name: 'another loopback port', to: (closed) => `http://127.0.0.2:${closed}/elsewhere`, refused: true, samePage: true },
  { name: 'an outside address', to: () => 'https://outside.invalid/docs', opened: true, samePage: true },
  { name: 'a data address', to: () => 'data:text/plain,x', refused: true, samePage: false },
  { name: 'a file address', to: () => 'file:///etc/passwd', ended: true, samePage: false },
];
const PROCESS_ENDED = /\[desktop\] 网页进程意外结束: http:\/\/127\.0\.0\.1:\d+\/\n/;

for (const redirect of redirects) {
  test(`a redirect of the server's page to ${redirect.name} is refused and the page goes on`, async () => {
    const opened = installTestBrowser(desktop.home);
    rmSync(opened, { force: true });
    const closed = server.address().port + 1;
    const to = redirect.to(closed);
    const report = join(desktop.home, `redirect-${redirects.indexOf(redirect)}.jsonl`);
    const nav = `/redirect?${new URLSearchParams({ to, once: '1' })}`;
    const shell = launchShell(desktop, {
      executable: fixtureShell(desktop.home),
      env: { KORVI_E2E_REPORT: report, KORVI_E2E_PAGE_QUERY: new URLSearchParams({ beat: '1', nav }).toString() },
    });
    const beats = () => readJsonLines(report).filter((line) => line.kind === 'page' && line.type === 'beat');
    try {
      const said = () => {
        if (redirect.opened) return existsSync(opened) && readFileSync(opened, 'utf8').includes(to);
        if (redirect.refused) return shell.stderr.includes(`[desktop] 拒绝导航: ${to}\n`);
        return PROCESS_ENDED.test(shell.stderr);
      };
      await waitFor(`the refusal of ${to}`, said, 60000).catch((error) => {
        const page = readJsonLines(report).filter((line) => line.kind !== 'server-start').map((line) =>
          (line.kind === 'request' ? `${line.method} ${line.url}` : [line.kind, line.type, line.beat].filter(Boolean).join(' ')));
        throw new Error(`${error.message}\npage: ${JSON.stringify(page)}\n${shell.describe()}`);
      });
      const seen = beats().length;
      await waitFor('the page to beat on', () => beats().length >= seen + 5, 30000).catch((error) => {
        throw new Error(`${error.message}\nbeats: ${JSON.stringify(beats())}\n${shell.describe()}`);
      });
      // One document beats on: the page that was showing, or the one that came back in its place.
      const documents = new Set(beats().slice(seen).map((beat) => beat.document));
      assert.equal(documents.size, 1, JSON.stringify([...documents]));
      const loads = readJsonLines(report).filter((line) => line.kind === 'page' && line.type === 'load');
      assert.equal(loads.length, redirect.samePage ? 1 : 2);
      assert.doesNotMatch(shell.stderr, /不再重新载入/);
      assert.doesNotMatch(shell.stderr, /root:/);
    } finally {
      await endShell(desktop, shell, report);
    }
  });
}

// A page that leads to a file address again as soon as it is back is not brought back again.
for (const [name, to, ended] of [['a file', 'file:///etc/passwd', PROCESS_ENDED], ['a data', 'data:text/plain,x', null]]) {
  test(`a server page that comes back and is redirected to ${name} address again stays blank, and says so`, async () => {
    const report = join(desktop.home, `redirect-again-${name.replace(' ', '-')}.jsonl`);
    const shell = launchShell(desktop, {
      executable: fixtureShell(desktop.home),
      env: { KORVI_E2E_REPORT: report, KORVI_E2E_PAGE_QUERY: new URLSearchParams({ nav: `/redirect?${new URLSearchParams({ to })}` }).toString() },
    });
    try {
      await shell.waitStderr(/\[desktop\] 不再重新载入: http:\/\/127\.0\.0\.1:\d+\/\n/, 60000).catch((error) => {
        throw new Error(`${error.message}\n${shell.describe()}`);
      });
      if (ended) assert.equal(shell.stderr.split('网页进程意外结束').length - 1, 2, shell.stderr);
      else assert.equal(shell.stderr.split(`[desktop] 拒绝导航: ${to}\n`).length - 1, 2, shell.stderr);
      const loads = readJsonLines(report).filter((line) => line.kind === 'page' && line.type === 'load');
      assert.equal(loads.length, 2);
    } finally {
      await endShell(desktop, shell, report);
    }
  });
}
