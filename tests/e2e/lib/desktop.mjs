// A private desktop for one test file: Xvfb on a free display with openbox as window
// manager, plus helpers to run the shell on it, find its window, close it as a person would
// (through the window manager) and look at the screen.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

export const KORVI_BIN = process.env.KORVI_BIN;
// Run by hand without it, a file would fail case by case and could be held open by a test's
// server; ctest sets it.
if (!KORVI_BIN || !existsSync(KORVI_BIN)) throw new Error(`KORVI_BIN must name the built shell (got ${JSON.stringify(KORVI_BIN)})`);
export const FIXTURES = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');

// A shell laid out on the test payload: a copy of the binary (the shell looks beside its real
// path), node beside it and "payload" naming the fixtures' test unpacker and server.
export function fixtureShell(root) {
  const bin = join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  const executable = join(bin, 'korvi');
  if (!existsSync(executable)) {
    copyFileSync(KORVI_BIN, executable);
    symlinkSync(execFileSync('sh', ['-c', 'command -v node'], { encoding: 'utf8' }).trim(), join(bin, 'node'));
    symlinkSync(FIXTURES, join(bin, 'payload'));
  }
  return executable;
}

// A loopback port that was free a moment ago, for a server the test has the shell start.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, probe, timeoutMs = 20000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Keeps what a program writes on standard error, for the message when it ends early.
function withErrors(child) {
  child.errors = '';
  child.stderr.on('data', (chunk) => { child.errors += chunk; });
  // Its last words may arrive after its exit; 'close' comes after them.
  child.closed = new Promise((resolve) => child.on('close', resolve));
  return child;
}

export async function startDesktop() {
  // Xvfb takes a display number no other server holds and tells it on descriptor 3, so two
  // desktops, or one that is still shutting down, never share a number. An X server resets
  // when its last client leaves and drops the connections that come meanwhile: the probe's
  // leaving would race the window manager's arrival, which a loaded machine lost.
  const xvfb = withErrors(spawn('Xvfb', ['-noreset', '-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
                               { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  let told = '';
  xvfb.stdio[3].on('data', (chunk) => { told += chunk; });
  try {
    await waitFor('Xvfb to choose a display', () => {
      if (xvfb.exitCode !== null || xvfb.signalCode !== null) {
        throw new Error(`Xvfb ended before it chose a display: ${xvfb.errors}`);
      }
      return told.includes('\n');
    }, 120000, 50);
  } catch (error) {
    xvfb.kill('SIGKILL');
    throw error;
  }
  const display = `:${told.trim()}`;
  const env = { ...process.env, DISPLAY: display };
  let wm = null;
  // Each waits until its program answers or has ended; two loaded cores may need a minute.
  const up = (name, child, answered) => waitFor(name, async () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      await child.closed;
      throw new Error(`${name} ended before it answered (${child.exitCode ?? child.signalCode}): ${child.errors}`);
    }
    return answered();
  }, 120000, 100);
  const succeeds = (...command) => () => spawnSync(command[0], command.slice(1), { env, stdio: 'ignore' }).status === 0;
  const home = mkdtempSync(join(tmpdir(), 'korvi-e2e-'));
  const desktopEnv = { ...env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
                       XDG_CACHE_HOME: join(home, 'cache'), XDG_RUNTIME_DIR: home };
  let bus = null;
  try {
    await up('Xvfb', xvfb, succeeds('xdpyinfo'));
    wm = withErrors(spawn('openbox', [], { env, stdio: ['ignore', 'ignore', 'pipe'] }));
    await up('openbox', wm, succeeds('wmctrl', '-m'));
    // A desktop session has a session bus. Without one, every shell would start a bus of
    // its own through the display (dbus-launch, which grabs the X server and is waited for
    // without any time limit); a bus of the caller's (the keyring wrapper's) is kept.
    if (!desktopEnv.DBUS_SESSION_BUS_ADDRESS) {
      bus = withErrors(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
                             { env: desktopEnv, stdio: ['ignore', 'pipe', 'pipe'] }));
      let address = '';
      bus.stdout.on('data', (chunk) => { address += chunk; });
      await up('the session bus', bus, () => address.includes('\n'));
      desktopEnv.DBUS_SESSION_BUS_ADDRESS = address.trim();
    }
  } catch (error) {
    // Nothing of a desktop that did not come up may keep the test file running.
    bus?.kill('SIGKILL');
    wm?.kill('SIGKILL');
    xvfb.kill('SIGKILL');
    await removeTree(home);
    throw error;
  }
  return {
    display,
    home,
    windowManager: wm,
    env: desktopEnv,
    // Takes the home with it: its shell copies and caches are hundreds of megabytes.
    async stop() {
      bus?.kill('SIGTERM');
      wm.kill('SIGKILL');
      xvfb.kill('SIGTERM');
      await sleep(100);
      await removeTree(home);
    },
  };
}

// Removes a directory tree. A web engine helper of a shell that has just ended may still
// write there for a moment, so the whole removal is tried again until the tree is gone (a
// retried rmdir alone never clears what was written meanwhile); when it gives up, it says
// so and leaves the rest.
export async function removeTree(path) {
  for (let attempt = 1; ; attempt++) {
    try {
      rmSync(path, { recursive: true, force: true });
      return;
    } catch (error) {
      if (attempt === 300) {
        process.stderr.write(`could not remove ${path}: ${error.message}\n`);
        return;
      }
      await sleep(100);
    }
  }
}

// Runs the shell; collects its standard error and its exit.
export function launchShell(desktop, { env = {}, args = [], executable = KORVI_BIN, cwd } = {}) {
  const child = spawn(executable, args, { env: { ...desktop.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], cwd });
  const shell = { child, stderr: '', stdout: '', exit: null };
  child.stderr.on('data', (d) => { shell.stderr += d.toString('utf8'); });
  child.stdout.on('data', (d) => { shell.stdout += d.toString('utf8'); });
  shell.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => { shell.exit = { code, signal }; resolve(shell.exit); });
  });
  shell.waitStderr = (pattern, timeoutMs = 20000) =>
    waitFor(`standard error to match ${pattern}`, () => pattern.test(shell.stderr), timeoutMs);
  shell.waitExit = async (timeoutMs = 20000) => {
    // An unreferenced timer: a pending time-out must not keep the test process alive.
    const result = await Promise.race([shell.exited, sleep(timeoutMs, null, { ref: false })]);
    if (!result) throw new Error('the shell did not exit in time');
    return result;
  };
  shell.kill = () => { if (!shell.exit) child.kill('SIGKILL'); };
  // For a time-out's message: what the shell wrote and, while it still runs, where each of
  // its threads stands, so that a shell that waits for something says what.
  shell.describe = () => {
    let text = `stderr: ${shell.stderr}`;
    if (!shell.exit) {
      const gdb = spawnSync('gdb', ['-p', String(child.pid), '-batch', '-ex', 'thread apply all bt'],
                            { encoding: 'utf8', timeout: 60000 });
      const frames = (gdb.stdout || '').split('\n').filter((line) => /^(Thread |#)/.test(line)).join('\n');
      text += `\nthreads of the running shell:\n${gdb.error ? `(gdb: ${gdb.error.message})` : frames}`;
    }
    return text;
  };
  return shell;
}

// The X window ids of top-level windows with this exact title, from the window manager.
export function windowsTitled(desktop, title) {
  const out = spawnSync('wmctrl', ['-l', '-p'], { env: desktop.env, encoding: 'utf8' }).stdout || '';
  return out.split('\n').filter(Boolean).map((line) => {
    const [id, , pid, , ...rest] = line.trim().split(/\s+/);
    return { id, pid: Number(pid), title: rest.join(' ') };
  }).filter((w) => w.title === title);
}

// Waits until the window manager has given this window (an id as wmctrl writes it) the
// keyboard: keys pressed before that go to whichever window had it.
export async function waitForFocus(desktop, id, timeoutMs = 20000) {
  await waitFor(`window ${id} to take the keyboard`, () => {
    const active = spawnSync('xdotool', ['getactivewindow'], { env: desktop.env, encoding: 'utf8' });
    return active.status === 0 && Number(active.stdout.trim()) === Number(id);
  }, timeoutMs, 50);
}

// With `pid`, only a window of that process: a window of a shell that was just killed stays
// in the window manager's list until it has seen the window go.
export async function waitForWindow(desktop, title, timeoutMs = 20000, pid = undefined) {
  return waitFor(`a window titled ${title}`,
    () => windowsTitled(desktop, title).find((w) => pid === undefined || w.pid === pid), timeoutMs);
}

// The client area of a window: its size and where it sits on the screen.
export function clientGeometry(desktop, id) {
  const out = execFileSync('xwininfo', ['-id', id], { env: desktop.env, encoding: 'utf8' });
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(out)[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

// Asks the window manager to close the window, as the title bar's close button does.
export function closeWindow(desktop, id) {
  execFileSync('wmctrl', ['-ic', id], { env: desktop.env });
}

export function click(desktop, x, y) {
  execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1'], { env: desktop.env });
}

// A screenshot of the whole screen as RGB bytes, and its PNG on disk for a person to look at.
export function screenshot(desktop, pngPath) {
  execFileSync('import', ['-display', desktop.display, '-window', 'root', pngPath], { env: desktop.env });
  const rgb = execFileSync('convert', [pngPath, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  return { width: 1600, height: 1000, rgb, path: pngPath };
}

export function pixel(shot, x, y) {
  const at = (y * shot.width + x) * 3;
  return [shot.rgb[at], shot.rgb[at + 1], shot.rgb[at + 2]];
}

// How many pixels inside `rect` are within `tolerance` of `colour`.
export function countColour(shot, rect, colour, tolerance = 12) {
  let count = 0;
  for (let y = rect.y; y < rect.y + rect.height; y++) {
    for (let x = rect.x; x < rect.x + rect.width; x++) {
      const [r, g, b] = pixel(shot, x, y);
      if (Math.abs(r - colour[0]) <= tolerance && Math.abs(g - colour[1]) <= tolerance &&
          Math.abs(b - colour[2]) <= tolerance) count++;
    }
  }
  return count;
}

// Ends a shell as a person would: its window closed through the window manager, so that the
// exit path stops its server. Whatever is left after that (the shell, the servers that the
// report names) is ended by force, so that no server keeps a port after its test.
// `pid` is the shell's own process when it runs under a wrapper.
export async function endShell(desktop, shell, reportFile, pid = shell.child.pid) {
  const window = shell.exit ? null : windowsTitled(desktop, 'korvi').find((w) => w.pid === pid);
  if (window) {
    closeWindow(desktop, window.id);
    await shell.waitExit(20000).catch(() => {});
  }
  shell.kill();
  for (const line of readJsonLines(reportFile)) {
    if (line.kind !== 'server-start') continue;
    try {
      process.kill(line.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// The complete lines only: a writer may be in the middle of its last one.
// Whether the process runs: it exists and is neither a zombie nor dead.
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2)[0]);
  } catch {
    return false;
  }
}

export function readJsonLines(path) {
  if (!existsSync(path)) return [];
  const lines = readFileSync(path, 'utf8').split('\n');
  lines.pop();
  return lines.filter(Boolean).map((line) => JSON.parse(line));
}

// A browser of our own as the desktop's default handler for web addresses: it records
// what it was asked to open.
export function installTestBrowser(home) {
  const record = join(home, 'opened.txt');
  const script = join(home, 'test-browser');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  const applications = join(home, 'data', 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(join(applications, 'korvi-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test Browser', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'config', 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=korvi-test-browser.desktop',
    'x-scheme-handler/https=korvi-test-browser.desktop', '',
  ].join('\n'));
  return record;
}
