// The env files that the real shell hands to its server: a symbolic link to the user's own
// file is read as that file is (dotfile managers make them), while a link to another user's
// file, to a directory or to nothing, and a link that another user owns, are left out with a
// line naming the entry and why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chownSync, lchownSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, waitFor, endShell, readJsonLines } from './lib/desktop.mjs';

const NOBODY = 65534;

let desktop;

before(async () => {
  desktop = await startDesktop();
});

after(async () => {
  await desktop?.stop();
});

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
];

for (const c of cases) {
  test(c.name, async () => {
    const home = mkdtempSync(join(desktop.home, 'case-'));
    const cwd = join(home, 'cwd');
    mkdirSync(cwd);
    plant(cwd, c.entries);
    const report = join(home, 'report.jsonl');
    const shell = launchShell(desktop, {
      executable: fixtureShell(desktop.home),
      env: { HOME: home, KORVI_E2E_REPORT: report, KORVI_DEFAULT_CWD: cwd },
    });
    try {
      const start = await waitFor('the server\'s start', () => readJsonLines(report).find((line) => line.kind === 'server-start'), 60000)
        .catch((error) => {
          error.message += `\n${shell.describe()}`;
          throw error;
        });
      assert.deepEqual(start.execArgv, c.read.map((name) => `--env-file-if-exists=${join(cwd, name)}`));
      for (const [key, value] of Object.entries(c.env ?? {})) assert.equal(start.env[key], value, key);
      assert.equal(start.env.E2E_FROM_ENV_LOCAL, undefined);
      const expected = Object.entries(c.refused).map(([name, why]) => `[desktop] 已忽略环境文件 ${join(cwd, name)}: ${why}`);
      const ignored = () => shell.stderr.split('\n').filter((line) => line.startsWith('[desktop] 已忽略环境文件 '));
      // Written before the server starts, though read from the pipe whenever it comes.
      await waitFor('the lines of the entries left out', () => ignored().length >= expected.length, 20000).catch(() => {});
      assert.deepEqual(ignored(), expected);
    } finally {
      await endShell(desktop, shell, report);
    }
  });
}
