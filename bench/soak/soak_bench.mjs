// Soak: start and quit the real shell on the real payload many times. Each cycle launches
// build/bin/korvi, waits for its window, for the demo server to answer and for the web view
// to connect to it, gives the page a moment, samples the shell's peak RSS (VmHWM), closes
// the window through the window manager, waits for the exit, then counts what the cycle
// left running. Run through bench/soak/run.
//
// Left behind after a cycle:
//   server  a process whose working directory is under the runtime root (the demo server
//           runs in its runtime directory), or whose command line names its server.mjs
//   other   any other process that carries the cycle's HOME in its environment (WebKit
//           helpers, the runtime collection, whatever the shell started)
// Counted right after the exit and again after a grace period; what is still there then is
// killed by pid so that the next cycle starts clean.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { clientPorts, desktopLib, loadText, maxOf, median, memoryOf, minOf, ms, parseArgs, processes, SOURCE_DIR } from '../boot/bench_lib.mjs';

const options = parseArgs(process.argv.slice(2), {
  build: join(SOURCE_DIR, 'build'),
  cycles: 100,
  port: 43300,
  'settle-ms': 500,
  'grace-ms': 2000,
  'cycle-timeout-ms': 30000,
  log: '',
});
const korvi = join(options.build, 'bin', 'korvi');
const { startDesktop, launchShell, waitFor, windowsTitled, closeWindow, removeTree } = await desktopLib(korvi);

// Our own requests' client ports, so that they are not taken for the web view's.
const ownPorts = new Set();

function get(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/', timeout: 2000, agent: false }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('socket', (socket) => socket.on('connect', () => ownPorts.add(socket.localPort)));
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve(null));
  });
}

const envValue = (proc, key) => (proc.environ.find((e) => e.startsWith(`${key}=`)) || '').slice(key.length + 1);

function leftBehind(home, runtimeRoot, benchPids) {
  const server = [];
  const other = [];
  for (const proc of processes()) {
    if (benchPids.has(proc.pid) || proc.state === 'Z') continue;
    const inRuntime = (proc.cwd && proc.cwd.startsWith(runtimeRoot + '/')) ||
      proc.cmdline.some((arg) => arg.startsWith(runtimeRoot + '/') && arg.endsWith('server.mjs'));
    if (inRuntime) server.push(proc);
    else if (envValue(proc, 'HOME') === home) other.push(proc);
  }
  return { server, other };
}

const describe = (list) => list.map((p) => `${p.pid} ${p.cmdline.join(' ').slice(0, 120)}`).join('; ');

async function cycle(desktop, index, runtimeRoot, benchPids) {
  const env = { KORVI_RUNTIME_ROOT: runtimeRoot, KORVI_DESKTOP_PORT: String(options.port) };
  // Connections to the candidate ports from earlier cycles, still in TIME_WAIT.
  const earlier = new Set();
  for (let port = options.port; port < options.port + 20; port++) for (const p of clientPorts(port)) earlier.add(`${port}:${p}`);
  ownPorts.clear();
  const t0 = Date.now();
  const shell = launchShell(desktop, { executable: korvi, env });
  const pid = shell.child.pid;
  const record = { index, pid, notes: [] };
  const deadline = t0 + options['cycle-timeout-ms'];
  const left = () => Math.max(1, deadline - Date.now());
  try {
    const server = await waitFor('the demo server process', () => processes().find((p) =>
      p.ppid === pid && p.cmdline.some((a) => a.endsWith('server.mjs'))), left(), 20);
    record.serverPid = server.pid;
    record.port = Number(envValue(server, 'PORT'));
    await waitFor('the demo server to answer', async () => (await get(record.port)) === 200, left(), 20);
    record.answerMs = Date.now() - t0;
    const window = await waitFor('window "korvi" of this shell',
      () => windowsTitled(desktop, 'korvi').find((w) => w.pid === pid), left(), 20);
    // The server has been asked for the page when it saw connections besides ours and the
    // shell's one successful readiness probe; then the page gets a moment to finish.
    const viewConnections = () => [...clientPorts(record.port)]
      .filter((p) => !earlier.has(`${record.port}:${p}`) && !ownPorts.has(p)).length - 1;
    await waitFor('the web view to connect to the server', () => viewConnections() >= 1, left(), 20);
    record.viewMs = Date.now() - t0;
    await sleep(options['settle-ms']);
    record.viewConnections = viewConnections();
    const memory = memoryOf(pid);
    record.hwm = memory ? memory.hwm : NaN;
    record.rss = memory ? memory.rss : NaN;
    const webkit = processes().filter((p) => p.ppid === pid && /WebKit/.test(p.comm + p.cmdline.join(' ')));
    record.webkitHwm = webkit.reduce((sum, p) => sum + (memoryOf(p.pid)?.hwm || 0), 0);
    const closedAt = Date.now();
    closeWindow(desktop, window.id);
    record.exit = await shell.waitExit(Math.min(20000, left() + 20000));
    record.exitMs = Date.now() - closedAt;
    if (record.exit.code !== 0 || record.exit.signal) record.notes.push(`exit ${JSON.stringify(record.exit)}`);
  } catch (error) {
    record.notes.push(`failed: ${error.message}`);
    if (!shell.exit) {
      shell.kill();
      await shell.waitExit(10000).catch(() => {});
    }
    record.exit = shell.exit;
  }
  const stderr = shell.stderr.split('\n').filter((line) => line.trim() && !line.startsWith('[desktop] 首次启动'));
  if (stderr.length) record.notes.push(`stderr: ${stderr.join(' | ').slice(0, 300)}`);

  let found = leftBehind(desktop.home, runtimeRoot, benchPids);
  record.serverLeftAtExit = found.server.length;
  record.otherLeftAtExit = found.other.length;
  record.goneMs = 0;
  if (found.server.length || found.other.length) {
    const atExit = `servers [${describe(found.server)}] others [${describe(found.other)}]`;
    const since = Date.now();
    while (Date.now() - since < options['grace-ms'] && (found.server.length || found.other.length)) {
      await sleep(25);
      found = leftBehind(desktop.home, runtimeRoot, benchPids);
    }
    record.goneMs = Date.now() - since;
    // Servers are always worth a note; WebKit's helpers end by themselves a moment after the
    // shell, so they are noted only when they stay.
    if (record.serverLeftAtExit || found.other.length) record.notes.push(`at exit: ${atExit}`);
    for (const p of [...found.server, ...found.other]) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
  record.serverLeft = found.server.length;
  record.otherLeft = found.other.length;
  if (found.server.length || found.other.length) {
    record.notes.push(`after ${options['grace-ms']} ms, killed: servers [${describe(found.server)}] others [${describe(found.other)}]`);
  }
  return record;
}

const scratch = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'korvi-soak-'));
const runtimeRoot = join(scratch, 'runtime');
mkdirSync(runtimeRoot);
const loadBefore = loadText();
const desktop = await startDesktop();
// Processes of the bench itself (and the desktop it runs) are never counted.
const benchPids = new Set(processes().filter((p) => envValue(p, 'HOME') === desktop.home).map((p) => p.pid));
const records = [];
const started = Date.now();
try {
  for (let i = 0; i < options.cycles; i++) {
    const record = await cycle(desktop, i, runtimeRoot, benchPids);
    records.push(record);
    if (record.notes.length) console.log(`cycle ${i}: ${record.notes.join('; ')}`);
    if ((i + 1) % 10 === 0) {
      const last = records.slice(-10);
      console.log(`  cycles ${i - 8}-${i + 1}: answer ${ms(median(last.map((r) => r.answerMs)))}, ` +
        `VmHWM ${Math.round(median(last.map((r) => r.hwm)) / 1024)} MiB, load ${loadText()}`);
    }
  }
} finally {
  await desktop.stop();
}
const runtimes = readdirSync(runtimeRoot);
if (options.log) {
  const header = 'cycle,pid,port,answer_ms,view_ms,view_connections,exit_ms,exit_code,gone_ms,vmhwm_kib,vmrss_kib,webkit_hwm_kib,servers_at_exit,servers_left,others_at_exit,others_left,notes';
  const lines = records.map((r) => [r.index, r.pid, r.port, r.answerMs, r.viewMs, r.viewConnections, r.exitMs, r.exit?.code ?? r.exit?.signal, r.goneMs,
    r.hwm, r.rss, r.webkitHwm, r.serverLeftAtExit, r.serverLeft, r.otherLeftAtExit, r.otherLeft,
    JSON.stringify(r.notes.join('; '))].join(','));
  writeFileSync(options.log, [header, ...lines].join('\n') + '\n');
}
await removeTree(scratch);

const ok = records.filter((r) => r.exit && r.exit.code === 0 && !r.exit.signal && !r.notes.some((n) => n.startsWith('failed')));
const answers = records.map((r) => r.answerMs).filter(Number.isFinite);
const exits = records.map((r) => r.exitMs).filter(Number.isFinite);
const hwm = records.map((r) => r.hwm).filter(Number.isFinite);
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const slowAnswer = 2 * median(answers);
const slow = records.filter((r) => r.answerMs > slowAnswer || r.exitMs > 2 * median(exits) + 200);

console.log(`korvi soak: ${korvi}, real payload`);
console.log(`node ${process.version} (NODE_EXTRA_CA_CERTS ${process.env.NODE_EXTRA_CA_CERTS ? 'set' : 'unset'}); load average before ${loadBefore}, after ${loadText()}; ` +
  `${records.length} cycles in ${Math.round((Date.now() - started) / 1000)} s`);
console.log(`  cycles with a clean exit (code 0 after the window closed): ${ok.length}/${records.length}`);
console.log(`  server processes left right after the exit: ${records.reduce((s, r) => s + r.serverLeftAtExit, 0)} ` +
  `(in ${records.filter((r) => r.serverLeftAtExit).length} cycles); still there after ${options['grace-ms']} ms: ` +
  `${records.reduce((s, r) => s + r.serverLeft, 0)}`);
console.log(`  other processes of the shell left right after the exit: ${records.reduce((s, r) => s + r.otherLeftAtExit, 0)}; ` +
  `after ${options['grace-ms']} ms: ${records.reduce((s, r) => s + r.otherLeft, 0)}`);
console.log(`  shell VmHWM before closing: peak ${mib(maxOf(hwm))}, median ${mib(median(hwm))}, min ${mib(minOf(hwm))}; ` +
  `first 10 ${mib(median(hwm.slice(0, 10)))}, last 10 ${mib(median(hwm.slice(-10)))}`);
console.log(`  time until the shell's last process had ended after its exit: median ${ms(median(records.map((r) => r.goneMs)))}, ` +
  `max ${ms(maxOf(records.map((r) => r.goneMs)))}`);
console.log(`  exec -> web view connected to the server: median ${ms(median(records.map((r) => r.viewMs)))}, ` +
  `max ${ms(maxOf(records.map((r) => r.viewMs).filter(Number.isFinite)))}; ` +
  `connections it made by the sample: median ${median(records.map((r) => r.viewConnections))}`);
console.log(`  WebKit child processes, summed VmHWM: median ${mib(median(records.map((r) => r.webkitHwm)))}`);
console.log(`  exec -> demo server answering: median ${ms(median(answers))}, max ${ms(maxOf(answers))}`);
console.log(`  window closed -> shell exited: median ${ms(median(exits))}, max ${ms(maxOf(exits))}`);
console.log(`  runtime root at the end: ${runtimes.join(', ') || '(empty)'}`);
console.log(`  slow cycles (answer > 2x median, or exit > 2x median + 200 ms): ` +
  (slow.length ? slow.map((r) => `${r.index} (answer ${ms(r.answerMs)}, exit ${ms(r.exitMs)})`).join(', ') : 'none'));
if (options.log) console.log(`  per-cycle figures: ${options.log}`);
