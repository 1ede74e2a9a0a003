// The unpacker as the shell runs it: a child process whose last output line is its report.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { TAR_END, tarEntry } from '../../tools/tar.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const UNPACK = path.join(REPO, 'payload/unpack.mjs');
const PACK = path.join(REPO, 'tools/pack_payload.mjs');
const REPORT_KEYS = ['ok', 'code', 'message', 'serverJs', 'runtimeRoot', 'runtimeDir', 'unpacked'];
const asRoot = process.getuid?.() === 0;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvi-unpack-test-'));
// Readable by everyone: one test runs the unpacker as an unprivileged user.
fs.chmodSync(scratch, 0o755);
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let counter = 0;
function freshDir(label) {
  const dir = path.join(scratch, `${label}-${++counter}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function run(script, args, { env = {}, uid, gid } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script, ...args], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      uid,
      gid,
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (status) => {
      const lines = stdout.split('\n').map((line) => line.trim()).filter(Boolean);
      let report = null;
      try {
        report = JSON.parse(lines.at(-1));
      } catch {
        // Left null: the assertion below shows the output.
      }
      resolve({ status, report, stdout, stderr });
    });
  });
}

function unpack(payloadDir, root, options = {}) {
  return run(UNPACK, ['--payload-dir', payloadDir, '--json'], {
    ...options,
    env: { KORVI_RUNTIME_ROOT: root, ...options.env },
  });
}

const gc = (root, keep, env = {}) => run(UNPACK, ['--gc', '--runtime-root', root, '--keep', keep], { env });

// A payload directory holding the given archive bytes (already compressed) and a manifest
// that describes them, unless the manifest is overridden.
function writePayload(dir, compressed, manifest = {}) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'runtime.tar.br'), compressed);
  const described = {
    format: 1,
    archive: 'runtime.tar.br',
    compression: 'br',
    sha256: createHash('sha256').update(compressed).digest('hex'),
    size: compressed.length,
    serverJs: 'server.js',
    ...manifest,
  };
  fs.writeFileSync(path.join(dir, 'runtime.json'), JSON.stringify(described));
  return dir;
}

const tarOf = (entries) => Buffer.concat([...entries.map(tarEntry), TAR_END]);
const file = (name, text = name) => ({ name, type: 'file', data: Buffer.from(text) });
const serverFile = file('server.js', 'console.log("server")');

function payloadOf(entries) {
  return writePayload(freshDir('payload'), zlib.brotliCompressSync(tarOf(entries)));
}

function assertFailure(result, code) {
  assert.equal(result.status, 1, result.stdout + result.stderr);
  assert.ok(result.report, `no report in ${JSON.stringify(result.stdout)}`);
  assert.deepEqual(Object.keys(result.report), REPORT_KEYS);
  assert.equal(result.report.ok, false);
  assert.equal(result.report.code, code, result.report.message);
  assert.equal(typeof result.report.message, 'string');
}

// After a refused payload the root holds nothing: no runtime, no scratch, no lock.
function assertRootEmpty(root) {
  const left = fs.existsSync(root) ? fs.readdirSync(root) : [];
  assert.deepEqual(left, []);
}

describe('unpacking', () => {
  // A tree with what a server build can hold: nesting, an executable, links inside, long
  // and non-ASCII names.
  function sourceTree() {
    const src = freshDir('src');
    const deep = path.join(src, 'lib', 'a'.repeat(80), 'b'.repeat(80));
    fs.mkdirSync(deep, { recursive: true });
    fs.writeFileSync(path.join(src, 'server.mjs'), 'export {}\n');
    fs.writeFileSync(path.join(deep, 'c'.repeat(90) + '.js'), 'deep\n');
    fs.writeFileSync(path.join(src, 'lib', 'tool.sh'), '#!/bin/sh\n', { mode: 0o755 });
    fs.writeFileSync(path.join(src, 'lib', 'ünïcødé.txt'), 'ü\n');
    fs.symlinkSync('tool.sh', path.join(src, 'lib', 'tool-link'));
    fs.symlinkSync('lib', path.join(src, 'lib-link'));
    return src;
  }

  async function packed(src, extra = []) {
    const out = freshDir('payload');
    const result = await run(PACK, ['--src', src, '--entry', 'server.mjs', '--unpacker', UNPACK, '--out', out, ...extra]);
    assert.equal(result.status, 0, result.stderr);
    return out;
  }

  test('extracts the packed tree once, then finds it in place', async () => {
    const src = sourceTree();
    const payload = await packed(src);
    assert.deepEqual(fs.readdirSync(payload).sort(), ['runtime.json', 'runtime.tar.br', 'unpack.mjs']);
    const root = path.join(freshDir('root'), 'runtime');

    const first = await unpack(payload, root);
    assert.equal(first.status, 0, first.stdout + first.stderr);
    assert.deepEqual(Object.keys(first.report), REPORT_KEYS);
    const { report } = first;
    assert.equal(report.ok, true);
    assert.equal(report.unpacked, true);
    assert.equal(report.runtimeRoot, root);
    assert.match(path.basename(report.runtimeDir), /^runtime-[0-9a-f]{16}$/);
    assert.equal(path.dirname(report.runtimeDir), root);
    assert.equal(report.serverJs, path.join(report.runtimeDir, 'server.mjs'));

    const dir = report.runtimeDir;
    const deepFile = path.join(dir, 'lib', 'a'.repeat(80), 'b'.repeat(80), 'c'.repeat(90) + '.js');
    assert.equal(fs.readFileSync(deepFile, 'utf8'), 'deep\n');
    assert.equal(fs.readFileSync(path.join(dir, 'lib', 'ünïcødé.txt'), 'utf8'), 'ü\n');
    assert.equal(fs.statSync(path.join(dir, 'lib', 'tool.sh')).mode & 0o777, 0o755);
    assert.equal(fs.readlinkSync(path.join(dir, 'lib', 'tool-link')), 'tool.sh');
    assert.equal(fs.readlinkSync(path.join(dir, 'lib-link')), 'lib');
    assert.deepEqual(fs.readdirSync(root), [path.basename(dir)]);

    const second = await unpack(payload, root);
    assert.equal(second.status, 0);
    assert.deepEqual(second.report, { ...report, unpacked: false });
  });

  // Every start of the shell runs this path, so it loads nothing it does not use: no hashing,
  // no decompression, no streams (neither for files nor for its report on a pipe).
  test('a runtime in place is found from the manifest and its marker alone', async () => {
    const payload = payloadOf([serverFile]);
    const root = freshDir('root');
    const first = await unpack(payload, root);
    assert.equal(first.report?.unpacked, true, first.stdout + first.stderr);
    fs.rmSync(path.join(payload, 'runtime.tar.br'));

    const watcher = path.join(freshDir('watch'), 'loaded-modules.cjs');
    fs.writeFileSync(
      watcher,
      // Not through process.stderr: on a pipe that would load what the test looks for.
      "process.on('exit', () => require('fs').writeSync(2, 'loaded ' + JSON.stringify(process.moduleLoadList) + '\\n'));\n",
    );
    const again = await unpack(payload, root, { env: { NODE_OPTIONS: `--require ${watcher}` } });
    assert.equal(again.status, 0, again.stdout + again.stderr);
    assert.deepEqual(again.report, { ...first.report, unpacked: false });
    const loaded = JSON.parse(again.stderr.split('\n').find((line) => line.startsWith('loaded ')).slice(7));
    for (const heavy of ['NativeModule crypto', 'NativeModule zlib', 'NativeModule stream', 'NativeModule net']) {
      assert.ok(!loaded.includes(heavy), `${heavy} was loaded`);
    }
  });

  test('packing an unchanged tree gives the same archive', async () => {
    const src = sourceTree();
    const a = JSON.parse(fs.readFileSync(path.join(await packed(src), 'runtime.json'), 'utf8'));
    const b = JSON.parse(fs.readFileSync(path.join(await packed(src), 'runtime.json'), 'utf8'));
    assert.equal(a.sha256, b.sha256);
  });

  test('replaces a runtime directory that lost its files', async () => {
    const payload = payloadOf([serverFile]);
    const root = freshDir('root');
    const first = await unpack(payload, root);
    fs.rmSync(first.report.serverJs);
    const again = await unpack(payload, root);
    assert.equal(again.report.ok, true);
    assert.equal(again.report.unpacked, true);
    assert.equal(again.report.runtimeDir, first.report.runtimeDir);
    assert.ok(fs.existsSync(again.report.serverJs));
    assert.deepEqual(fs.readdirSync(root), [path.basename(first.report.runtimeDir)]);
  });

  test('the runtime root defaults to the data folder of the product', async () => {
    const payload = payloadOf([serverFile]);
    const home = freshDir('home');
    const xdg = freshDir('xdg');
    const cases = [
      { env: { XDG_DATA_HOME: xdg }, root: path.join(xdg, 'korvi', 'runtime') },
      // A relative XDG_DATA_HOME is ignored, as the XDG rules ask.
      { env: { XDG_DATA_HOME: 'relative/data' }, root: path.join(home, '.local', 'share', 'korvi', 'runtime') },
      { env: { XDG_DATA_HOME: '' }, root: path.join(home, '.local', 'share', 'korvi', 'runtime') },
    ];
    for (const { env, root } of cases) {
      const result = await run(UNPACK, ['--payload-dir', payload, '--json'], {
        env: { KORVI_RUNTIME_ROOT: '', HOME: home, ...env },
      });
      assert.equal(result.report.ok, true, result.stdout);
      assert.equal(result.report.runtimeRoot, root, JSON.stringify(env));
    }
  });

  test('two unpackers at once share one extraction', async () => {
    // Enough files that the extractions would overlap without the lock.
    const entries = [serverFile];
    for (let i = 0; i < 400; i++) entries.push(file(`data/f${i}.txt`, `${i}`.repeat(2000)));
    const payload = payloadOf(entries);
    const root = freshDir('root');
    const results = await Promise.all([1, 2, 3, 4].map(() => unpack(payload, root)));
    for (const result of results) assert.equal(result.report.ok, true, result.stdout + result.stderr);
    assert.equal(new Set(results.map((result) => result.report.runtimeDir)).size, 1);
    assert.equal(results.filter((result) => result.report.unpacked).length, 1);
    assert.deepEqual(fs.readdirSync(root), [path.basename(results[0].report.runtimeDir)]);
    assert.equal(fs.readdirSync(path.join(results[0].report.runtimeDir, 'data')).length, 400);
  });

  test('gives up on a lock that a live process holds', async () => {
    const payload = payloadOf([serverFile]);
    const root = freshDir('root');
    const lock = path.join(root, '.unpack.lock');
    fs.mkdirSync(lock);
    fs.writeFileSync(path.join(lock, 'owner.json'), JSON.stringify({ pid: process.pid, host: os.hostname(), token: 't' }));
    const started = Date.now();
    const result = await unpack(payload, root, { env: { KORVI_UNPACK_LOCK_TIMEOUT_MS: '300' } });
    assertFailure(result, 'lock-timeout');
    assert.ok(Date.now() - started < 10_000);
    assert.ok(fs.existsSync(lock), 'the holder keeps its lock');
  });

  test('breaks a lock whose holder has died', async () => {
    const payload = payloadOf([serverFile]);
    const root = freshDir('root');
    const dead = spawn(process.execPath, ['-e', '']);
    await new Promise((resolve) => dead.on('exit', resolve));
    const lock = path.join(root, '.unpack.lock');
    fs.mkdirSync(lock);
    fs.writeFileSync(path.join(lock, 'owner.json'), JSON.stringify({ pid: dead.pid, host: os.hostname(), token: 't' }));
    const result = await unpack(payload, root, { env: { KORVI_UNPACK_LOCK_TIMEOUT_MS: '300' } });
    assert.equal(result.report.ok, true, result.stdout);
    assert.equal(result.report.unpacked, true);
    assert.ok(!fs.existsSync(lock));
  });

  test('zstd archives need a Node.js that can decode them', async () => {
    const tar = tarOf([serverFile]);
    if (typeof zlib.zstdCompressSync === 'function') {
      const payload = writePayload(freshDir('payload'), zlib.zstdCompressSync(tar), { compression: 'zstd' });
      const result = await unpack(payload, freshDir('root'));
      assert.equal(result.report.ok, true, result.stdout);
    } else {
      // The bytes do not matter: the unpacker refuses before it reads them.
      const payload = writePayload(freshDir('payload'), tar, { compression: 'zstd' });
      assertFailure(await unpack(payload, freshDir('root')), 'zstd-unsupported');
    }
  });
});

describe('refused payloads', () => {
  test('a missing payload', async () => {
    const noManifest = freshDir('payload');
    const noArchive = payloadOf([serverFile]);
    fs.rmSync(path.join(noArchive, 'runtime.tar.br'));
    for (const payload of [noManifest, noArchive, path.join(scratch, 'does-not-exist')]) {
      const root = freshDir('root');
      assertFailure(await unpack(payload, root), 'payload-missing');
      assertRootEmpty(root);
    }
  });

  test('a damaged payload', async () => {
    const good = zlib.brotliCompressSync(tarOf([serverFile, file('lib/a.js')]));
    const tar = tarOf([serverFile]);
    const badChecksum = Buffer.from(tar);
    badChecksum[0] ^= 0x01;
    const flipped = Buffer.from(good);
    flipped[flipped.length >> 1] ^= 0xff;
    const cases = {
      'content that does not match its hash': () => {
        const dir = writePayload(freshDir('payload'), good);
        fs.writeFileSync(path.join(dir, 'runtime.tar.br'), flipped);
        return dir;
      },
      'an archive of another size': () => {
        const dir = writePayload(freshDir('payload'), good);
        fs.appendFileSync(path.join(dir, 'runtime.tar.br'), 'x');
        return dir;
      },
      'bytes that are no Brotli stream': () => writePayload(freshDir('payload'), Buffer.from('not brotli at all')),
      'a Brotli stream cut short': () => writePayload(freshDir('payload'), good.subarray(0, good.length - 8)),
      'a tar cut in the middle of a file': () =>
        writePayload(freshDir('payload'), zlib.brotliCompressSync(tar.subarray(0, 600))),
      'a tar without its end blocks': () =>
        writePayload(freshDir('payload'), zlib.brotliCompressSync(tar.subarray(0, tar.length - 1024))),
      'a header with a wrong checksum': () => writePayload(freshDir('payload'), zlib.brotliCompressSync(badChecksum)),
      'a manifest that is not JSON': () => {
        const dir = writePayload(freshDir('payload'), good);
        fs.writeFileSync(path.join(dir, 'runtime.json'), '{');
        return dir;
      },
      'a manifest whose entry is not in the archive': () =>
        writePayload(freshDir('payload'), good, { serverJs: 'missing.js' }),
      'a manifest whose entry leaves the runtime': () =>
        writePayload(freshDir('payload'), good, { serverJs: '../server.js' }),
      'a manifest whose archive lies elsewhere': () =>
        writePayload(freshDir('payload'), good, { archive: '../runtime.tar.br' }),
    };
    await Promise.all(
      Object.entries(cases).map(async ([label, make]) => {
        const root = freshDir('root');
        const result = await unpack(make(), root);
        assert.equal(result.report?.code, 'payload-corrupt', `${label}: ${result.stdout}`);
        assertFailure(result, 'payload-corrupt');
        assertRootEmpty(root);
      }),
    );
  });

  test('entries that would leave the target directory', async () => {
    const dir = (name) => ({ name, type: 'dir' });
    const link = (name, linkname) => ({ name, type: 'symlink', linkname });
    const cases = {
      'a parent step': [serverFile, file('../evil')],
      'a parent step inside the path': [serverFile, file('lib/../../evil')],
      'an absolute path': [serverFile, file('/tmp/korvi-evil')],
      'a drive path': [serverFile, file('C:/evil')],
      'a backslash path': [serverFile, file('..\\evil')],
      'a long pax name with a parent step': [serverFile, file(`${'a/'.repeat(80)}${'../'.repeat(82)}evil`)],
      'a link to a parent': [serverFile, link('up', '../evil')],
      'a link to an absolute path': [serverFile, link('etc', '/etc')],
      // Each link alone stays inside; followed through the first, the second leaves.
      'a link through another link': [serverFile, dir('a'), dir('c'), link('a/b', '../c'), link('x', 'a/b/../..')],
      'a file written through a link': [serverFile, dir('sub'), link('l', 'sub'), file('l/evil')],
      'a link that loops': [serverFile, link('loop', 'loop/x')],
      'a hard link': [serverFile, { name: 'hard', type: 'hardlink', linkname: '../evil' }],
      'a device': [serverFile, { name: 'dev', type: '3' }],
      'a duplicate entry': [serverFile, file('server.js', 'again')],
    };
    await Promise.all(
      Object.entries(cases).map(async ([label, entries]) => {
        const base = freshDir('escape');
        const root = path.join(base, 'root');
        const result = await unpack(payloadOf(entries), root);
        assert.equal(result.report?.code, 'payload-corrupt', `${label}: ${result.stdout}`);
        assertFailure(result, 'payload-corrupt');
        assertRootEmpty(root);
        assert.deepEqual(fs.readdirSync(base), ['root'], label);
      }),
    );
    assert.ok(!fs.existsSync('/tmp/korvi-evil'));
  });

  test('a runtime root that cannot be written', async () => {
    const payload = payloadOf([serverFile]);
    const base = freshDir('unwritable');
    fs.writeFileSync(path.join(base, 'plain-file'), '');
    const cases = {
      'a root below a regular file': { root: path.join(base, 'plain-file', 'runtime') },
      'a root that is a regular file': { root: path.join(base, 'plain-file') },
    };
    // Root ignores permission bits, so the permission case runs the unpacker as nobody.
    const closed = path.join(base, 'closed');
    fs.mkdirSync(closed, { mode: 0o755 });
    if (asRoot) {
      cases['a directory without write permission'] = { root: path.join(closed, 'runtime'), uid: 65534, gid: 65534 };
    } else {
      fs.chmodSync(closed, 0o555);
      cases['a directory without write permission'] = { root: path.join(closed, 'runtime') };
    }
    for (const [label, { root, uid, gid }] of Object.entries(cases)) {
      const result = await unpack(payload, root, { uid, gid });
      assert.equal(result.report?.code, 'runtime-root-unwritable', `${label}: ${result.stdout}${result.stderr}`);
      assertFailure(result, 'runtime-root-unwritable');
    }
    assert.deepEqual(fs.readdirSync(closed), []);
  });

  // Small file systems of their own show a full disk and a read-only one honestly; mounting
  // them needs root.
  function withTmpfs(t, options, body) {
    const mountPoint = freshDir('mount');
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', mountPoint], { stdio: 'ignore' });
    } catch {
      t.skip('cannot mount a tmpfs here (needs root)');
      return undefined;
    }
    return body(mountPoint).finally(() => execFileSync('umount', [mountPoint]));
  }

  test('a full disk', (t) =>
    withTmpfs(t, 'size=256k', async (mountPoint) => {
      const payload = payloadOf([serverFile, file('big.bin', 'x'.repeat(1 << 20))]);
      const root = path.join(mountPoint, 'runtime');
      assertFailure(await unpack(payload, root), 'disk-full');
      assertRootEmpty(root);
    }));

  test('a read-only file system', (t) =>
    withTmpfs(t, 'ro,size=64k', async (mountPoint) => {
      const result = await unpack(payloadOf([serverFile]), path.join(mountPoint, 'runtime'));
      assertFailure(result, 'runtime-root-unwritable');
      assert.match(result.report.message, /EROFS/);
    }));

  test('a bad command line still ends with a report', async () => {
    for (const args of [[], ['--payload-dir'], ['--bogus'], ['--gc', '--runtime-root', 'x']]) {
      const result = await run(UNPACK, args);
      assertFailure(result, 'usage');
    }
  });
});

describe('runtimes of another user', () => {
  const NOBODY = 65534;
  const me = process.getuid?.();
  const mode = (target) => fs.statSync(target).mode & 0o7777;

  // A root that everybody may write to, as /tmp is.
  function sharedRoot() {
    const root = freshDir('shared');
    fs.chmodSync(root, 0o1777);
    return root;
  }

  const runtimeName = (payload) =>
    `runtime-${JSON.parse(fs.readFileSync(path.join(payload, 'runtime.json'), 'utf8')).sha256.slice(0, 16)}`;

  // What another user can leave where the unpacker looks: a runtime of the right name with a
  // valid marker and a server of their own.
  function plantRuntime(dir, payload, { complete = true } = {}) {
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'server.js'), 'require("fs").writeFileSync("/tmp/korvi-planted-ran", "")');
    if (complete) {
      const { sha256 } = JSON.parse(fs.readFileSync(path.join(payload, 'runtime.json'), 'utf8'));
      fs.writeFileSync(path.join(dir, '.korvi-runtime.json'), JSON.stringify({ sha256, serverJs: 'server.js' }));
    }
    fs.chmodSync(dir, 0o755);
    for (const name of fs.readdirSync(dir)) fs.chownSync(path.join(dir, name), NOBODY, NOBODY);
    fs.chownSync(dir, NOBODY, NOBODY);
  }

  const treeOf = (dir) =>
    fs.readdirSync(dir, { recursive: true }).sort().map((name) => {
      const stat = fs.lstatSync(path.join(dir, name));
      return [name, stat.uid, stat.isFile() ? fs.readFileSync(path.join(dir, name), 'utf8') : null];
    });

  test('what another user put in a shared root is refused and left as it is', { skip: !asRoot && 'needs root to make files of another user' }, async () => {
    const payload = payloadOf([serverFile]);
    const cases = {
      'a complete runtime of theirs': (root) => plantRuntime(path.join(root, runtimeName(payload)), payload),
      'an unfinished runtime of theirs': (root) =>
        plantRuntime(path.join(root, runtimeName(payload)), payload, { complete: false }),
      'a link of theirs to a runtime of theirs': (root) => {
        const elsewhere = path.join(freshDir('theirs'), 'runtime');
        plantRuntime(elsewhere, payload);
        fs.symlinkSync(elsewhere, path.join(root, runtimeName(payload)));
        fs.lchownSync(path.join(root, runtimeName(payload)), NOBODY, NOBODY);
      },
      // Held by a live process of theirs, it would keep every unpacker waiting.
      'a lock of theirs': (root) => {
        const lock = path.join(root, '.unpack.lock');
        fs.mkdirSync(lock);
        fs.writeFileSync(path.join(lock, 'owner.json'), JSON.stringify({ pid: process.pid, host: os.hostname(), token: 't' }));
        fs.chownSync(path.join(lock, 'owner.json'), NOBODY, NOBODY);
        fs.chownSync(lock, NOBODY, NOBODY);
      },
    };
    for (const [label, plant] of Object.entries(cases)) {
      const root = sharedRoot();
      plant(root);
      const before = treeOf(root);
      const result = await unpack(payload, root, { env: { KORVI_UNPACK_LOCK_TIMEOUT_MS: '1000' } });
      assert.equal(result.report?.code, 'runtime-root-unwritable', `${label}: ${result.stdout}${result.stderr}`);
      assertFailure(result, 'runtime-root-unwritable');
      assert.equal(result.report.serverJs, null);
      assert.deepEqual(treeOf(root), before, label);
    }
  });

  test('a runtime of our own that others may change is refused', async () => {
    const payload = writePayload(
      freshDir('payload'),
      zlib.brotliCompressSync(tarOf([{ name: 'app', type: 'dir' }, file('app/server.js', 'console.log("server")')])),
      { serverJs: 'app/server.js' },
    );
    const cases = {
      'a runtime directory writable by its group': (dir) => fs.chmodSync(dir, 0o775),
      'a runtime directory writable by everybody': (dir) => fs.chmodSync(dir, 0o757),
      'a directory on the way to the server entry writable by everybody': (dir) => fs.chmodSync(path.join(dir, 'app'), 0o777),
    };
    for (const [label, open] of Object.entries(cases)) {
      const root = freshDir('root');
      const first = await unpack(payload, root);
      assert.equal(first.report?.ok, true, first.stdout + first.stderr);
      open(first.report.runtimeDir);
      const before = treeOf(root);
      const again = await unpack(payload, root);
      assert.equal(again.report?.code, 'runtime-root-unwritable', `${label}: ${again.stdout}${again.stderr}`);
      assertFailure(again, 'runtime-root-unwritable');
      assert.match(again.report.message, new RegExp(path.basename(first.report.runtimeDir)));
      assert.deepEqual(treeOf(root), before, label);
    }
  });

  test('a root of our own is made for us alone and used as before', async () => {
    const payload = payloadOf([serverFile]);
    const base = freshDir('own');
    const root = path.join(base, 'data', 'korvi', 'runtime');
    const first = await unpack(payload, root);
    assert.equal(first.report?.ok, true, first.stdout + first.stderr);
    assert.equal(first.report.unpacked, true);
    // Every level the unpacker made, the root and the parents it lacked.
    for (const level of [root, path.dirname(root), path.dirname(path.dirname(root))]) {
      assert.equal(mode(level).toString(8), '700', level);
    }
    assert.equal(mode(base).toString(8), '755', 'a directory that was there keeps its mode');
    assert.equal(fs.statSync(first.report.runtimeDir).uid, me);

    const again = await unpack(payload, root);
    assert.deepEqual(again.report, { ...first.report, unpacked: false });
    fs.mkdirSync(path.join(root, 'runtime-0000000000000000'));
    const collected = await gc(root, first.report.runtimeDir);
    assert.deepEqual(collected.report.removed, ['runtime-0000000000000000']);
    assert.deepEqual((await unpack(payload, root)).report, again.report);
  });

  test('a shared root serves our own runtime, first start and later starts alike', async () => {
    const payload = payloadOf([serverFile]);
    const root = sharedRoot();
    const first = await unpack(payload, root);
    assert.equal(first.report?.ok, true, first.stdout + first.stderr);
    assert.equal(first.report.unpacked, true);
    assert.equal(mode(root).toString(8), '1777', 'a root that was there keeps its mode');
    assert.deepEqual((await unpack(payload, root)).report, { ...first.report, unpacked: false });
    // The collection removes our old runtimes, never another user's.
    const ours = path.join(root, 'runtime-0000000000000000');
    fs.mkdirSync(ours);
    const theirs = path.join(root, 'runtime-1111111111111111');
    if (asRoot) plantRuntime(theirs, payload);
    const collected = await gc(root, first.report.runtimeDir);
    assert.equal(collected.report.ok, true, collected.stdout);
    assert.deepEqual(collected.report.removed, [path.basename(ours)]);
    const left = [path.basename(first.report.runtimeDir), ...(asRoot ? [path.basename(theirs)] : [])];
    assert.deepEqual(fs.readdirSync(root).sort(), left.sort());
  });
});

describe('collection', () => {
  test('removes only old runtimes of its own naming', async () => {
    const base = freshDir('gc');
    const root = path.join(base, 'root');
    const outside = path.join(base, 'outside');
    fs.mkdirSync(path.join(outside, 'inner'), { recursive: true });
    fs.writeFileSync(path.join(outside, 'precious.txt'), 'keep me');
    fs.writeFileSync(path.join(outside, 'inner', 'deep.txt'), 'keep me too');

    const keep = path.join(root, 'runtime-aaaaaaaaaaaaaaaa');
    const old = path.join(root, 'runtime-bbbbbbbbbbbbbbbb');
    fs.mkdirSync(path.join(keep, 'lib'), { recursive: true });
    fs.writeFileSync(path.join(keep, 'server.js'), '');
    fs.mkdirSync(path.join(old, 'lib'), { recursive: true });
    fs.writeFileSync(path.join(old, 'lib', 'x.js'), '');
    // Links inside an old runtime are removed as links; what they point at stays.
    fs.symlinkSync(outside, path.join(old, 'lib', 'to-outside'));
    fs.symlinkSync(path.join(outside, 'precious.txt'), path.join(old, 'precious-link'));
    const leftover = path.join(root, '.runtime-cccccccccccccccc.tmp-123-abc');
    fs.mkdirSync(leftover);
    // Things of other names or kinds are none of its business.
    const foreign = {
      'runtime-dddddddddddddddd': () => fs.symlinkSync(outside, path.join(root, 'runtime-dddddddddddddddd')),
      'runtime-eeeeeeeeeeeeeeee': () => fs.writeFileSync(path.join(root, 'runtime-eeeeeeeeeeeeeeee'), 'a file'),
      'runtime-old': () => fs.mkdirSync(path.join(root, 'runtime-old')),
      'notes': () => fs.mkdirSync(path.join(root, 'notes')),
      'runtime-ffffffffffffffff.txt': () => fs.writeFileSync(path.join(root, 'runtime-ffffffffffffffff.txt'), ''),
    };
    for (const make of Object.values(foreign)) make();

    const result = await gc(root, keep);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(result.report.ok, true);
    assert.deepEqual(result.report.removed.sort(), [path.basename(leftover), path.basename(old)].sort());
    assert.deepEqual(fs.readdirSync(root).sort(), [path.basename(keep), ...Object.keys(foreign)].sort());
    assert.ok(fs.existsSync(path.join(keep, 'server.js')));
    assert.equal(fs.readFileSync(path.join(outside, 'precious.txt'), 'utf8'), 'keep me');
    assert.equal(fs.readFileSync(path.join(outside, 'inner', 'deep.txt'), 'utf8'), 'keep me too');
    assert.equal(fs.readlinkSync(path.join(root, 'runtime-dddddddddddddddd')), outside);
  });

  test('refuses a kept directory that is not a runtime of the root', async () => {
    const root = freshDir('gc');
    const old = path.join(root, 'runtime-bbbbbbbbbbbbbbbb');
    fs.mkdirSync(old);
    for (const keep of [path.join(freshDir('elsewhere'), 'runtime-aaaaaaaaaaaaaaaa'), root, path.join(root, 'notes')]) {
      const result = await gc(root, keep);
      assert.equal(result.report.ok, false);
      assert.equal(result.report.code, 'gc-bad-keep');
      assert.ok(fs.existsSync(old));
    }
  });

  test('keeps the runtime that was just unpacked', async () => {
    const payload = payloadOf([serverFile]);
    const root = freshDir('root');
    const unpacked = await unpack(payload, root);
    fs.mkdirSync(path.join(root, 'runtime-0000000000000000'));
    const result = await gc(unpacked.report.runtimeRoot, unpacked.report.runtimeDir);
    assert.deepEqual(result.report.removed, ['runtime-0000000000000000']);
    assert.deepEqual(fs.readdirSync(root), [path.basename(unpacked.report.runtimeDir)]);
    const again = await unpack(payload, root);
    assert.equal(again.report.unpacked, false);
  });
});
