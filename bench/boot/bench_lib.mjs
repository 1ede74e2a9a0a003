// Helpers shared by the boot and soak benchmarks: the private desktop of the end-to-end
// tests, statistics, and what /proc says about processes.
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SOURCE_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// The end-to-end tests' desktop helpers (Xvfb + openbox, launching, closing through the
// window manager). They read the shell's path from KORVI_BIN when they are loaded.
export async function desktopLib(korviBin) {
  process.env.KORVI_BIN = korviBin;
  return import(join(SOURCE_DIR, 'tests', 'e2e', 'lib', 'desktop.mjs'));
}

// Parses "--name value" pairs over the defaults; numbers stay numbers.
export function parseArgs(argv, defaults) {
  const options = { ...defaults };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in defaults) || i + 1 >= argv.length) throw new Error(`unknown or incomplete option ${argv[i]}`);
    options[name] = typeof defaults[name] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
    if (Number.isNaN(options[name])) throw new Error(`${argv[i]} needs a number`);
  }
  return options;
}

export function median(values) {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export const minOf = (values) => Math.min(...values);
export const maxOf = (values) => Math.max(...values);

export function loadText() {
  return loadavg().map((v) => v.toFixed(2)).join(' ');
}

function readOr(path, fallback) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return fallback;
  }
}

// Every process that /proc shows: pid, parent, command line, working directory and (when
// readable) environment. Processes that end while being read are skipped or partly filled.
export function processes() {
  const list = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readOr(`/proc/${name}/stat`, null);
    if (stat === null) continue;
    const afterComm = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    let cwd = null;
    try {
      cwd = readlinkSync(`/proc/${name}/cwd`);
    } catch {
      // ended, or a zombie
    }
    list.push({
      pid: Number(name),
      state: afterComm[0],
      ppid: Number(afterComm[1]),
      comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
      cmdline: readOr(`/proc/${name}/cmdline`, '').split('\0').filter(Boolean),
      cwd,
      environ: readOr(`/proc/${name}/environ`, '').split('\0').filter(Boolean),
    });
  }
  return list;
}

// VmHWM and VmRSS of a process in KiB, or null when it is gone.
export function memoryOf(pid) {
  const status = readOr(`/proc/${pid}/status`, null);
  if (status === null) return null;
  const field = (key) => Number((new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status) || [])[1]);
  return { hwm: field('VmHWM'), rss: field('VmRSS') };
}

// The client ports of every loopback TCP connection to `port` that the system still lists,
// in any state (closed ones stay in TIME_WAIT for a minute, with no owner any more).
export function clientPorts(port) {
  const ports = new Set();
  for (const line of readOr('/proc/net/tcp', '').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 4 || fields[3] === '0A') continue; // 0A: listening
    const local = parseInt(fields[1].split(':')[1], 16);
    const remote = parseInt(fields[2].split(':')[1], 16);
    if (local === port) ports.add(remote);
    else if (remote === port) ports.add(local);
  }
  return ports;
}

export function alive(pid) {
  const stat = readOr(`/proc/${pid}/stat`, null);
  return stat !== null && stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
}

// The JSON lines of a report file that another process is appending to: a last line caught
// half-written is left for the next read.
export function reportLines(path) {
  const text = readOr(path, '');
  return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

export const ms = (value) => (Number.isFinite(value) ? `${Math.round(value)} ms` : 'n/a');
