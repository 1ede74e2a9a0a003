// Boot benchmark: how much time the shell adds around its server's own start-up, and how
// the first unpack of the real payload compares with brotli | tar on the same archive.
// Run through bench/boot/run, which provides the D-Bus session and the scratch directory.
//
// Shell overhead of one run (all times on the wall clock, in ms):
//   T0  just before the shell is executed
//   S   the test server's first line ran ("server-start" report)
//   L   the test server listens ("listening" report)
//   P   the host web view's page posted its load report ("page" line of type "load")
//   B   node's own start of the same server script, measured alone: exec to its first line
//   server's own start-up = B + (L - S)
//   overhead              = (P - T0) - server's own start-up
// So the overhead holds the shell's own start, the unpacker run, the port search, the spawn,
// the readiness probe, the navigation and the page load in the web view; it leaves out only
// what the server would take on its own from exec to listening.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { alive, desktopLib, loadText, maxOf, median, minOf, ms, parseArgs, reportLines, SOURCE_DIR } from './bench_lib.mjs';

const options = parseArgs(process.argv.slice(2), {
  build: join(SOURCE_DIR, 'build'),
  runs: 10,
  warmup: 1,
  'unpack-runs': 9,
  'start-runs': 21,
  port: 43100,
  'goal-ms': 350,
});
const korvi = join(options.build, 'bin', 'korvi');
const payloadDir = join(options.build, 'bin', 'payload');
const FIXTURE_SERVER = join(SOURCE_DIR, 'tests', 'e2e', 'fixtures', 'server.mjs');
const node = process.execPath;

const { startDesktop, fixtureShell, launchShell, waitFor, waitForWindow, windowsTitled, closeWindow, removeTree } =
  await desktopLib(korvi);

// --- Node's own start of the fixture server -------------------------------------------------

// Exec to the server script's first report, with nothing of the shell around it.
async function serverNodeBoot(scratch, index) {
  const report = join(scratch, `alone-${index}.jsonl`);
  const env = { ...process.env, KORVI_E2E_REPORT: report, PORT: '0', HOSTNAME: '127.0.0.1' };
  const t0 = Date.now();
  const child = spawn(node, [FIXTURE_SERVER], { env, stdio: 'ignore' });
  try {
    const lines = await waitFor('the lone server to listen',
      () => { const l = reportLines(report); return l.some((x) => x.kind === 'listening') && l; }, 10000, 5);
    const start = lines.find((x) => x.kind === 'server-start').time;
    return { boot: start - t0, listen: lines.find((x) => x.kind === 'listening').time - start };
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  }
}

// --- One shell run on the fixture payload ---------------------------------------------------

async function bootRun(desktop, executable, scratch, index) {
  const report = join(scratch, `boot-${index}.jsonl`);
  const env = { KORVI_E2E_REPORT: report, KORVI_DESKTOP_PORT: String(options.port) };
  const t0 = Date.now();
  const shell = launchShell(desktop, { executable, env });
  try {
    await waitFor('the page load report',
      () => reportLines(report).some((x) => x.kind === 'page' && x.type === 'load'), 30000, 5);
    const lines = reportLines(report);
    const first = (test) => lines.find(test);
    const unpack = first((x) => x.kind === 'unpack');
    const start = first((x) => x.kind === 'server-start');
    const listening = first((x) => x.kind === 'listening');
    const requests = lines.filter((x) => x.kind === 'request' && x.method === 'GET' && x.url.split('?')[0] === '/');
    // The readiness probe sends no User-Agent; the web view does.
    const probe = requests.find((x) => !x.headers['user-agent']);
    const view = requests.find((x) => x.headers['user-agent']);
    const load = first((x) => x.kind === 'page' && x.type === 'load');

    const window = await waitForWindow(desktop, 'korvi', 10000);
    if (window.pid !== shell.child.pid) throw new Error(`window "korvi" belongs to pid ${window.pid}`);
    const closeAt = Date.now();
    closeWindow(desktop, window.id);
    const exit = await shell.waitExit(20000);
    const exitMs = Date.now() - closeAt;
    return {
      t0, unpack: unpack.time, start: start.time, listening: listening.time,
      probe: probe ? probe.time : NaN, view: view ? view.time : NaN, load: load.time,
      exit, exitMs, serverLeft: alive(start.pid), stderr: shell.stderr,
      windowsLeft: windowsTitled(desktop, 'korvi').length,
    };
  } finally {
    shell.kill();
  }
}

// --- Unpack: the real unpacker against brotli | tar ----------------------------------------

function timed(command, args, env) {
  const begin = process.hrtime.bigint();
  const result = spawnSync(command, args, { env, encoding: 'utf8' });
  const elapsed = Number(process.hrtime.bigint() - begin) / 1e6;
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr}`);
  return { elapsed, stdout: result.stdout };
}

// The unpacker's report: the last line it writes.
const lastReport = (stdout) => JSON.parse(stdout.trim().split('\n').pop());

function fileList(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const rel = prefix + entry.name;
    return entry.isDirectory() ? [rel + '/', ...fileList(join(dir, entry.name), rel + '/')] : [rel];
  }).sort();
}

function unpackComparison(scratch) {
  const unpacker = join(payloadDir, 'unpack.mjs');
  const archive = join(payloadDir, 'runtime.tar.br');
  const first = [];
  const tar = [];
  const bare = [];
  let sameTree = true;
  for (let i = 0; i < options['unpack-runs']; i++) {
    const root = join(scratch, `unpack-root-${i}`);
    const env = { ...process.env, KORVI_RUNTIME_ROOT: root };
    const run = timed(node, [unpacker, '--payload-dir', payloadDir, '--json'], env);
    const reply = lastReport(run.stdout);
    if (!reply.ok || !reply.unpacked) throw new Error(`the unpacker did not unpack: ${run.stdout}`);
    first.push(run.elapsed);

    const dir = join(scratch, `tar-${i}`);
    mkdirSync(dir);
    tar.push(timed('sh', ['-c', 'brotli -dc "$1" | tar -x -C "$2"', 'sh', archive, dir], process.env).elapsed);
    bare.push(timed(node, ['-e', ''], process.env).elapsed);

    const ours = fileList(reply.runtimeDir).filter((f) => f !== '.korvi-runtime.json');
    if (JSON.stringify(ours) !== JSON.stringify(fileList(dir))) sameTree = false;
    rmSync(root, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  }
  return { first, tar, bare, sameTree, ...startComparison(scratch, unpacker) };
}

// A start with the runtime in place against node's own start, interleaved round by round so
// the machine's drift falls on all three alike. An empty ES module is the least any .mjs
// script costs (node's module loader); what the unpacker takes beyond it is its own work.
function startComparison(scratch, unpacker) {
  const root = join(scratch, 'unpack-root-in-place');
  const env = { ...process.env, KORVI_RUNTIME_ROOT: root };
  timed(node, [unpacker, '--payload-dir', payloadDir, '--json'], env);
  const empty = join(scratch, 'empty.mjs');
  writeFileSync(empty, '');
  const inPlace = [];
  const bareStart = [];
  const emptyModule = [];
  for (let i = 0; i < options['start-runs']; i++) {
    bareStart.push(timed(node, ['-e', ''], process.env).elapsed);
    emptyModule.push(timed(node, [empty], process.env).elapsed);
    const run = timed(node, [unpacker, '--payload-dir', payloadDir, '--json'], env);
    const reply = lastReport(run.stdout);
    if (!reply.ok || reply.unpacked) throw new Error(`a start with the runtime in place did not find it: ${run.stdout}`);
    inPlace.push(run.elapsed);
  }
  rmSync(root, { recursive: true, force: true });
  return { inPlace, bareStart, emptyModule };
}

// --- Main ---------------------------------------------------------------------------------

function phases(r) {
  return {
    total: r.load - r.t0,
    toUnpacker: r.unpack - r.t0,
    unpackerToServer: r.start - r.unpack,
    serverOwn: r.listening - r.start,
    listenToProbe: r.probe - r.listening,
    probeToView: r.view - r.probe,
    viewToLoad: r.load - r.view,
  };
}

const scratch = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'korvi-boot-bench-'));
const loadBefore = loadText();
const desktop = await startDesktop();
let results = [];
let warmups = [];
const problems = [];
let alone = [];
try {
  const executable = fixtureShell(join(scratch, 'layout'));
  for (let i = 0; i < 5; i++) alone.push(await serverNodeBoot(scratch, i));
  for (let i = 0; i < options.warmup + options.runs; i++) {
    const r = await bootRun(desktop, executable, scratch, i);
    if (r.exit.code !== 0 || r.exit.signal) problems.push(`run ${i}: exit ${JSON.stringify(r.exit)}`);
    if (r.serverLeft) problems.push(`run ${i}: the server outlived the shell`);
    if (r.windowsLeft) problems.push(`run ${i}: a "korvi" window is still listed after the exit`);
    if (r.stderr.trim()) problems.push(`run ${i}: standard error: ${r.stderr.trim().slice(0, 300)}`);
    (i < options.warmup ? warmups : results).push(r);
    await sleep(200);
  }
} finally {
  await desktop.stop();
}
const unpack = unpackComparison(scratch);
await removeTree(scratch);

const nodeBoot = median(alone.map((a) => a.boot));
const table = results.map(phases);
const overhead = table.map((p) => p.total - p.serverOwn - nodeBoot);
const overheadRaw = table.map((p) => p.total - p.serverOwn);
const col = (key) => table.map((p) => p[key]);
const row = (label, values) =>
  console.log(`  ${label.padEnd(44)} ${ms(median(values)).padStart(9)}   (min ${ms(minOf(values))}, max ${ms(maxOf(values))})`);

console.log(`korvi boot benchmark: ${korvi}`);
console.log(`node ${process.version} (NODE_EXTRA_CA_CERTS ${process.env.NODE_EXTRA_CA_CERTS ? 'set' : 'unset'}); load average before ${loadBefore}, after ${loadText()}`);
console.log(`${options.runs} runs after ${options.warmup} warm-up on the test payload; medians:`);
row('exec -> page load report (P - T0)', col('total'));
row('  exec -> test unpacker running', col('toUnpacker'));
row('    less node start-up (B): exec -> boot runs node', col('toUnpacker').map((v) => v - nodeBoot));
row('  unpacker -> server script running', col('unpackerToServer'));
row('  server script -> listening (L - S)', col('serverOwn'));
row('  listening -> readiness probe request', col('listenToProbe'));
row('  probe request -> web view GET /', col('probeToView'));
row('  web view GET / -> page load report', col('viewToLoad'));
console.log(`  node start of the server script alone (B)    ${ms(nodeBoot).padStart(9)}   (5 runs)`);
row('shell overhead = (P - T0) - B - (L - S)', overhead);
row('  same without subtracting B', overheadRaw);
console.log(`  goal <= ${options['goal-ms']} ms: ${median(overhead) <= options['goal-ms'] ? 'met' : 'NOT met'}`);
const exits = results.map((r) => r.exitMs);
row('window closed -> shell exited', exits);
if (warmups.length) console.log(`  warm-up run: P - T0 = ${ms(phases(warmups[0]).total)}`);

const ratio = median(unpack.first) / median(unpack.tar);
console.log(`first unpack of ${join(payloadDir, 'runtime.tar.br')}, ${options['unpack-runs']} runs; medians:`);
row('unpack.mjs --json, fresh KORVI_RUNTIME_ROOT', unpack.first);
row('brotli -dc | tar -x', unpack.tar);
row('node -e "" (node start-up alone)', unpack.bare);
console.log(`  ratio first unpack / brotli|tar: ${ratio.toFixed(2)}`);
console.log(`  ratio without node start-up: ${((median(unpack.first) - median(unpack.bare)) / median(unpack.tar)).toFixed(2)}`);
console.log(`  extracted trees identical: ${unpack.sameTree ? 'yes' : 'NO'}`);
const paired = (a, b) => a.map((v, i) => v - b[i]);
console.log(`starts with the runtime in place, ${options['start-runs']} interleaved rounds; medians:`);
row('node -e ""', unpack.bareStart);
row('node on an empty ES module', unpack.emptyModule);
row('unpack.mjs --json, runtime in place', unpack.inPlace);
row('  over node -e "" (paired)', paired(unpack.inPlace, unpack.bareStart));
row('  over the empty ES module (paired)', paired(unpack.inPlace, unpack.emptyModule));
if (problems.length) {
  console.log('abnormal:');
  for (const p of problems) console.log(`  ${p}`);
} else {
  console.log('abnormal: nothing (every run exited 0, no server left, no standard-error output)');
}
