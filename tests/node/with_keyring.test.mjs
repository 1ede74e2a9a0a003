// The private-keyring wrapper that the credential tests run under: it passes the command's
// exit status on and removes its directory, also when a program of the run is still writing
// into it after the command ended, as a web engine's helper process may.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const WITH_KEYRING = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/with-keyring');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvi-with-keyring-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Writes into the cache directory until that directory is taken away under it (or after a
// bounded number of writes), never creating the directories above it again.
const LINGERING_WRITER = path.join(scratch, 'writer.cjs');
fs.writeFileSync(LINGERING_WRITER, `
const fs = require('fs');
const dir = require('path').join(process.env.XDG_CACHE_HOME, 'shader_cache');
fs.mkdirSync(dir);
fs.writeFileSync(process.argv[2], 'writing');
for (let i = 0; i < 20000; i++) {
  try { fs.writeFileSync(dir + '/f' + (i % 1000), 'x'); } catch (error) { if (error.code === 'ENOENT') break; throw error; }
}`);

function run(args) {
  const child = spawn(WITH_KEYRING, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve) => child.on('exit', (code) => resolve({ code, stderr })));
}

const cases = [
  { name: 'a command that ends alone', linger: false, status: 3 },
  { name: 'a command that leaves a writer in the cache directory', linger: true, status: 0 },
];

for (const { name, linger, status } of cases) {
  test(`with-keyring passes the status on and removes its directory: ${name}`, async () => {
    const where = path.join(scratch, `${linger}-home`);
    const started = path.join(scratch, `${linger}-started`);
    const writer = linger
      ? `'${process.execPath}' '${LINGERING_WRITER}' '${started}' </dev/null >/dev/null 2>&1 & writer=$!;
         until [ -e '${started}' ] || ! kill -0 $writer 2>/dev/null; do sleep 0.01; done;`
      : '';
    const { code, stderr } = await run(['--bus-only', 'sh', '-c', `printf %s "$HOME" > '${where}'; ${writer} exit ${status}`]);
    assert.equal(code, status, stderr);
    if (linger) assert.ok(fs.existsSync(started), 'the writer started');
    const root = path.dirname(fs.readFileSync(where, 'utf8'));
    assert.match(root, /korvi-keyring\./);
    assert.equal(fs.existsSync(root), false, `${root} is left behind`);
  });
}
