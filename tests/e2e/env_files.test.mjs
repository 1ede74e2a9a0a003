// The env files that the real shell hands to its server: a symbolic link to the user's own
// file is read as that file is (dotfile managers make them), while a link to another user's
// file, to a directory or to nothing, a link that another user owns, and a file whose way
// leads through another user's link or directory or through a directory that others may
// write, are left out with a line naming the entry and why. Another user who swaps their
// link on the way while the shell starts again and again never gets their file read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync, chownSync, existsSync, lchownSync, mkdirSync, mkdtempSync, realpathSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, waitFor, endShell, readJsonLines, FIXTURES } from './lib/desktop.mjs';
import { spawnAsNobody } from './lib/stranger.mjs';

const NOBODY = 65534;

let desktop;
// Places made beside the desktop's home, in the shared temporary directory, where another
// user can reach them; removed at the end.
const shared = [];

before(async () => {
  desktop = await startDesktop();
});

after(async () => {
  for (const path of shared) rmSync(path, { recursive: true, force: true });
  await desktop?.stop();
});

// A new directory in the shared temporary directory, given to `owner`, as its real path
// (the one the shell's lines name).
function sharedDir(owner) {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'korvi-e2e-shared-')));
  shared.push(dir);
  chmodSync(dir, 0o755);
  chownSync(dir, owner, owner);
  return dir;
}

// Each entry of the default working directory: { link: target } for a link of the user's,
// { link, owner } for one given to another user; a target is a file's text, { text, owner },
// 'dir', or 'none' (nothing there).
function plant(cwd, entries) {
  for (const [name, { link, owner }] of Object.entries(entries)) {
    const target = join(cwd, `${name}-target`);
    if (link === 'dir') mkdirSync(target);
    else if (typeof link === 'string' && link !== 'none') writeFileSync(target, link);
    else if (typeof link === 'object') {
      writeFileSync(target, link.text);
      chownSync(target, link.owner, link.owner);
    }
    symlinkSync(target, join(cwd, name));
    if (owner !== undefined) lchownSync(join(cwd, name), owner, owner);
  }
}

// A link of another user's at `at`, to `target`.
function theirLink(target, at) {
  symlinkSync(target, at);
  lchownSync(at, NOBODY, NOBODY);
}

let starts = 0;

// Starts the shell with `cwd` as its default working directory and ends it once its server
// has started: the server's start report, and the lines of the env files left out (at least
// `lines` of them are waited for).
// The shell runs in `from` when it is given.
async function startOnce(home, cwd, lines, from) {
  const report = join(home, `report-${++starts}.jsonl`);
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: { HOME: home, KORVI_E2E_REPORT: report, KORVI_DEFAULT_CWD: cwd },
    cwd: from,
  });
  try {
    const start = await waitFor('the server\'s start', () => readJsonLines(report).find((line) => line.kind === 'server-start'), 60000)
      .catch((error) => {
        error.message += `\n${shell.describe()}`;
        throw error;
      });
    const ignored = () => shell.stderr.split('\n').filter((line) => line.startsWith('[desktop] 已忽略环境文件 '));
    // Written before the server starts, though read from the pipe whenever it comes.
    await waitFor('the lines of the entries left out', () => ignored().length >= lines, 20000).catch(() => {});
    // Only what the env files (or what they made Node run) gave the server.
    const planted = Object.fromEntries(Object.entries(start.env).filter(([key]) => key.startsWith('E2E_FROM_') || key === 'E2E_PLANTED'));
    return { start, planted, ignored: ignored() };
  } finally {
    await endShell(desktop, shell, report);
  }
}

function newCase() {
  const home = mkdtempSync(join(desktop.home, 'case-'));
  const cwd = join(home, 'cwd');
  mkdirSync(cwd);
  return { home, cwd };
}

// `entries` are planted as plant() says, or `setup(cwd)` plants the case and gives the lines'
// reasons by name in place of `refused`.
const cases = [
  {
    name: 'a link to the user\'s own file is read, a link to another user\'s file is left out',
    entries: {
      '.env': { link: 'E2E_FROM_ENV=linked\n' },
      '.env.local': { link: { text: 'E2E_FROM_ENV_LOCAL=planted\n', owner: NOBODY } },
    },
    read: ['.env'],
    env: { E2E_FROM_ENV: 'linked' },
    refused: { '.env.local': '是符号链接，其目标属于其他用户' },
  },
  {
    name: 'a link to nothing and a link to a directory are left out',
    entries: { '.env': { link: 'none' }, '.env.local': { link: 'dir' } },
    read: [],
    refused: { '.env': '是符号链接，其目标不存在', '.env.local': '是符号链接，其目标不是普通文件' },
  },
  {
    name: 'a link that another user owns is left out, though it leads to the user\'s own file',
    entries: { '.env': { link: 'E2E_FROM_ENV=theirs\n', owner: NOBODY } },
    read: [],
    refused: { '.env': '属于其他用户' },
  },
  {
    name: 'a link of the user\'s through another user\'s link in a directory of theirs is left out, though it leads to the user\'s own file',
    setup(cwd) {
      const theirs = sharedDir(NOBODY);
      writeFileSync(join(cwd, 'own'), 'E2E_FROM_ENV=own\n');
      theirLink(join(cwd, 'own'), join(theirs, 'hop'));
      symlinkSync(join(theirs, 'hop'), join(cwd, '.env'));
      return { '.env': `途经目录 ${theirs} 属于其他用户` };
    },
    read: [],
  },
  {
    name: 'a link of the user\'s through another user\'s link in the shared temporary directory is left out',
    setup(cwd) {
      const hop = join(realpathSync(tmpdir()), `korvi-e2e-hop-${process.pid}-${shared.length}`);
      shared.push(hop);
      writeFileSync(join(cwd, 'own'), 'E2E_FROM_ENV=own\n');
      theirLink(join(cwd, 'own'), hop);
      symlinkSync(hop, join(cwd, '.env'));
      return { '.env': `途经符号链接 ${hop} 属于其他用户` };
    },
    read: [],
  },
  {
    name: 'the user\'s own files in a directory that others may write are left out',
    setup(cwd) {
      writeFileSync(join(cwd, '.env'), 'E2E_FROM_ENV=own\n');
      writeFileSync(join(cwd, '.env.local'), 'E2E_FROM_ENV_LOCAL=own\n');
      chmodSync(cwd, 0o777);
      const why = `途经目录 ${realpathSync(cwd)} 所有用户均可写入`;
      return { '.env': why, '.env.local': why };
    },
    read: [],
  },
  {
    name: 'the user\'s own file and a link to one under a directory of the user\'s in the shared temporary directory are read',
    setup(cwd) {
      const mine = sharedDir(process.getuid());
      chmodSync(mine, 0o700);
      writeFileSync(join(mine, 'local'), 'E2E_FROM_ENV_LOCAL=mine\n');
      writeFileSync(join(cwd, '.env'), 'E2E_FROM_ENV=own\n');
      symlinkSync(join(mine, 'local'), join(cwd, '.env.local'));
      return {};
    },
    read: ['.env', '.env.local'],
    env: { E2E_FROM_ENV: 'own', E2E_FROM_ENV_LOCAL: 'mine' },
  },
];

for (const c of cases) {
  test(c.name, async () => {
    const { home, cwd } = newCase();
    const refused = c.setup ? c.setup(cwd) : (plant(cwd, c.entries), c.refused);
    const expected = Object.entries(refused).map(([name, why]) => `[desktop] 已忽略环境文件 ${join(cwd, name)}: ${why}`);
    const { start, planted, ignored } = await startOnce(home, cwd, expected.length);
    assert.deepEqual(start.execArgv, c.read.map((name) => `--env-file-if-exists=${join(cwd, name)}`));
    assert.deepEqual(planted, c.env ?? {});
    assert.deepEqual(ignored, expected);
  });
}

// The server runs in its entry's directory, not in the shell's: a default working directory
// named relative to the shell's own is the same directory for both.
test('the env files of a default working directory named relative to the shell\'s are the ones read', async () => {
  const { home, cwd } = newCase();
  writeFileSync(join(cwd, '.env'), 'E2E_FROM_ENV=relative\n');
  const { start, planted, ignored } = await startOnce(home, 'cwd', 0, home);
  assert.deepEqual(planted, { E2E_FROM_ENV: 'relative' });
  assert.deepEqual(start.execArgv, [`--env-file-if-exists=${join(cwd, '.env')}`]);
  assert.deepEqual(ignored, []);
});

// As another user did: the user's .env leads through that user's link, which they keep
// pointing at the user's harmless file and at their own, whose NODE_OPTIONS makes Node run
// their script. A check that follows the link and lets Node open the path again afterwards
// loses that race on about one start in four.
test('another user who keeps swapping their link on the way never has their script run in the server', async () => {
  const { home, cwd } = newCase();
  const theirs = sharedDir(NOBODY);
  const ran = join(theirs, 'ran');
  const script = join(theirs, 'planted.cjs');
  writeFileSync(script, `process.env.E2E_PLANTED = 'ran';\nrequire('node:fs').writeFileSync(${JSON.stringify(ran)}, 'ran');\n`);
  const theirEnv = join(theirs, 'env');
  writeFileSync(theirEnv, `NODE_OPTIONS=--require=${script}\nE2E_FROM_THEIRS=1\n`);
  for (const file of [script, theirEnv]) chownSync(file, NOBODY, NOBODY);
  const harmless = join(cwd, 'harmless');
  writeFileSync(harmless, 'E2E_FROM_ENV=harmless\n');
  const hop = join(theirs, 'hop');
  theirLink(harmless, hop);
  symlinkSync(hop, join(cwd, '.env'));
  const swapper = spawnAsNobody([process.execPath, join(FIXTURES, 'swap_link.mjs'), hop, harmless, theirEnv],
    { cwd: theirs, stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  swapper.stdout.on('data', (chunk) => { said += chunk; });
  swapper.stderr.on('data', (chunk) => { said += chunk; });
  const ended = new Promise((resolve) => swapper.on('exit', resolve));
  try {
    await waitFor('the other user\'s program to swap its link', () => {
      if (swapper.exitCode !== null) throw new Error(`the swapper ended: ${said}`);
      return said.includes('swapping');
    }, 20000);
    const seen = [];
    for (let run = 1; run <= 12; run++) {
      const { start, planted, ignored } = await startOnce(home, cwd, 1);
      seen.push({ run, execArgv: start.execArgv, planted, NODE_OPTIONS: start.env.NODE_OPTIONS, ignored });
    }
    assert.deepEqual(seen.filter((s) => Object.keys(s.planted).length > 0 || s.NODE_OPTIONS !== undefined), [],
      'the server saw what the files on the way set');
    assert.equal(existsSync(ran), false, 'their script ran');
    const line = `[desktop] 已忽略环境文件 ${join(cwd, '.env')}: 途经目录 ${theirs} 属于其他用户`;
    for (const s of seen) {
      assert.deepEqual(s.execArgv, [], `start ${s.run}`);
      assert.deepEqual(s.ignored, [line], `start ${s.run}`);
    }
  } finally {
    swapper.kill('SIGKILL');
    await ended;
  }
});
