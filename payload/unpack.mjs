// Prepares the bundled server runtime for the desktop shell.
//
//   node unpack.mjs --payload-dir P --json
//       Extracts the runtime archive that P holds into a directory of the runtime root named
//       by the archive's content hash (once; later runs find it there) and reports where the
//       server entry lies.
//   node unpack.mjs --gc --runtime-root R --keep D
//       Removes runtime directories of our own naming under R except D, and none of
//       another user's.
//
// Every run ends with one JSON line on standard output, the last thing it writes there, and
// exits with 0 on success and 1 on failure. Runs on Node.js 18 and later with nothing but
// its built-in modules, because it is the first thing the shell runs on a fresh install.

import { createRequire } from 'node:module';

// Every start of the shell runs this script, and most find the runtime in place: that path
// should cost hardly more than Node's own start. So built-in modules come through require,
// because importing one copies all of its exports at once (for node:fs that loads the whole
// stream stack), and the ones only unpacking uses are loaded when it does.
const require = createRequire(import.meta.url);
const fs = require('node:fs');
const fsp = fs.promises;
const os = require('node:os');
const path = require('node:path');
const crypto = () => require('node:crypto');
const zlib = () => require('node:zlib');
const streams = () => require('node:stream/promises');

const PRODUCT_DIR = 'korvi';
const MANIFEST_NAME = 'runtime.json';
const MARKER_NAME = '.korvi-runtime.json';
const LOCK_NAME = '.unpack.lock';
const LOCK_OWNER = 'owner.json';
const HASH_CHARS = 16;
const RUNTIME_NAME = /^runtime-[0-9a-f]{16}$/;
// Leftovers of an interrupted extraction or removal; only ever touched under the lock.
const SCRATCH_NAME = /^\.(runtime-[0-9a-f]{16}\.tmp|trash)-[0-9a-z-]+$/;

const DEFAULT_LOCK_TIMEOUT_MS = 120_000;
// A holder refreshes its lock this often; one silent for STALE_MS died without releasing it.
const HEARTBEAT_MS = 5_000;
const STALE_MS = 30_000;
const LOCK_POLL_MS = 100;
const MAX_META_BYTES = 1 << 20;
const MAX_LINK_DEPTH = 40;

class UnpackError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const corrupt = (message) => new UnpackError('payload-corrupt', `运行时载荷已损坏：${message}`);

// Sorts a file-system failure into the codes the shell tells the user about.
function fsFailure(error, what) {
  if (error instanceof UnpackError) return error;
  const text = `${what}: ${error.message}`;
  switch (error.code) {
    case 'ENOSPC':
    case 'EDQUOT':
      return new UnpackError('disk-full', text);
    case 'EACCES':
    case 'EPERM':
    case 'EROFS':
    case 'ENOTDIR':
    case 'EEXIST':
      return new UnpackError('runtime-root-unwritable', text);
    default:
      return new UnpackError('extract-failed', text);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const scratchSuffix = () => `${process.pid}-${crypto().randomBytes(6).toString('hex')}`;

async function removeQuietly(target) {
  try {
    await fsp.rm(target, { recursive: true, force: true, maxRetries: 2 });
  } catch {
    // A leftover is collected by a later --gc.
  }
}

async function lstatOrNull(target) {
  try {
    return await fsp.lstat(target);
  } catch {
    return null;
  }
}

function lstatSyncOrNull(target) {
  try {
    return fs.lstatSync(target, { throwIfNoEntry: false }) ?? null;
  } catch {
    return null;
  }
}

// Windows keeps owners and rights in access lists that lstat does not show, so there the
// checks of ownership below are left out.
const CHECKS_OWNERS = process.platform !== 'win32';

const foreign = (stat) => CHECKS_OWNERS && stat.uid !== process.getuid();

// A runtime root may be shared (as /tmp is), so whatever the unpacker finds there may have
// been left by someone else. A runtime that it uses or replaces must be its user's own and
// closed to everyone else, or another user could hand the shell a server of theirs.
function assertPrivate(stat, target) {
  if (foreign(stat)) {
    throw new UnpackError('runtime-root-unwritable', `不使用 ${target}：它属于其他用户（uid ${stat.uid}）`);
  }
  if (CHECKS_OWNERS && stat.isDirectory() && stat.mode & 0o022) {
    const mode = (stat.mode & 0o7777).toString(8);
    throw new UnpackError('runtime-root-unwritable', `不使用 ${target}：组或其他用户可以写入（权限 ${mode}）`);
  }
}

// ---------------------------------------------------------------------------------------
// Runtime root

function defaultRuntimeRoot(env) {
  const override = (env.KORVI_RUNTIME_ROOT ?? '').trim();
  if (override) return path.resolve(override);
  let home = '';
  try {
    home = os.homedir();
  } catch {
    // No home directory: only the variables below can name a base.
  }
  let base = '';
  if (process.platform === 'win32') {
    base = (env.LOCALAPPDATA ?? '').trim() || (home && path.join(home, 'AppData', 'Local'));
  } else if (process.platform === 'darwin') {
    base = home && path.join(home, 'Library', 'Application Support');
  } else {
    // The XDG rules say a relative XDG_DATA_HOME is to be ignored.
    const xdg = (env.XDG_DATA_HOME ?? '').trim();
    base = path.isAbsolute(xdg) ? xdg : home && path.join(home, '.local', 'share');
  }
  if (!base || !path.isAbsolute(base)) {
    throw new UnpackError('runtime-root-unwritable', '无法确定运行时目录：没有可用的用户数据目录');
  }
  return path.join(base, PRODUCT_DIR, 'runtime');
}

// Makes the directory and its missing parents one level at a time: the recursive form of
// mkdir reports ENOENT for a parent on a read-only file system, hiding the real cause.
// Each level it makes is for the user alone, as the XDG rules ask of a data directory.
async function ensureDirectory(dir) {
  const missing = [];
  for (let current = dir; !(await lstatOrNull(current)); current = path.dirname(current)) {
    missing.unshift(current);
    if (path.dirname(current) === current) break;
  }
  for (const level of missing) {
    try {
      await fsp.mkdir(level, { mode: 0o700 });
    } catch (error) {
      // Another unpacker may make the same level at the same moment.
      if (error.code !== 'EEXIST') throw fsFailure(error, `无法创建运行时目录 ${dir}`);
    }
  }
  const stat = await lstatOrNull(dir);
  if (!stat || !stat.isDirectory()) {
    throw new UnpackError('runtime-root-unwritable', `运行时目录 ${dir} 不是目录`);
  }
}

// ---------------------------------------------------------------------------------------
// Lock shared by every unpacker and collector on one runtime root: a directory created
// with mkdir (atomic everywhere), holding the owner's process id and a heartbeat.

function processAlive(pid) {
  if (!Number.isSafeInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

async function readOwner(lockDir) {
  const file = path.join(lockDir, LOCK_OWNER);
  try {
    const [text, stat] = await Promise.all([fsp.readFile(file, 'utf8'), fsp.stat(file)]);
    const owner = JSON.parse(text);
    return { ...owner, mtimeMs: stat.mtimeMs };
  } catch {
    return null;
  }
}

// Breaks the lock when its holder is gone. Returns true when the lock may be tried again.
async function breakIfStale(root, lockDir) {
  const stat = await lstatOrNull(lockDir);
  if (!stat) return true;
  const owner = await readOwner(lockDir);
  const heartbeat = owner ? owner.mtimeMs : stat.mtimeMs;
  const dead = owner && owner.host === os.hostname() && !processAlive(owner.pid);
  if (!dead && Date.now() - heartbeat < STALE_MS) return false;
  const trash = path.join(root, `.trash-${scratchSuffix()}`);
  try {
    await fsp.rename(lockDir, trash);
  } catch {
    return true; // someone else broke or released it first
  }
  const moved = await readOwner(trash);
  if (owner && moved && moved.token !== owner.token) {
    // A new holder took the lock between our look and the rename: give it back.
    try {
      await fsp.rename(trash, lockDir);
      return false;
    } catch {
      // A third process holds it by now; the one we moved still holds its own extraction,
      // which stays safe because every extraction ends in an atomic rename.
    }
  }
  await removeQuietly(trash);
  return true;
}

async function acquireLock(root, timeoutMs) {
  const lockDir = path.join(root, LOCK_NAME);
  const ownerFile = path.join(lockDir, LOCK_OWNER);
  const token = crypto().randomBytes(12).toString('hex');
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let created = false;
    try {
      await fsp.mkdir(lockDir, { mode: 0o700 });
      created = true;
      const owner = { pid: process.pid, host: os.hostname(), token, since: new Date().toISOString() };
      await fsp.writeFile(ownerFile, JSON.stringify(owner));
    } catch (error) {
      if (created) {
        await removeQuietly(lockDir);
        throw fsFailure(error, `无法写入解包锁 ${lockDir}`);
      }
      if (error.code !== 'EEXIST') throw fsFailure(error, `无法创建解包锁 ${lockDir}`);
      // Another user's lock could be neither waited out nor broken. Only its owner counts:
      // nothing in a lock is run, and a lock of our own is broken when it goes stale.
      const held = await lstatOrNull(lockDir);
      if (held && foreign(held)) {
        throw new UnpackError('runtime-root-unwritable', `不使用解包锁 ${lockDir}：它属于其他用户（uid ${held.uid}）`);
      }
    }
    if (created) {
      const heartbeat = setInterval(() => {
        const now = new Date();
        fs.utimes(ownerFile, now, now, () => {});
      }, HEARTBEAT_MS);
      heartbeat.unref();
      return {
        async release() {
          clearInterval(heartbeat);
          const owner = await readOwner(lockDir);
          if (owner && owner.token === token) await removeQuietly(lockDir);
        },
      };
    }
    const broken = await breakIfStale(root, lockDir);
    if (Date.now() >= deadline) {
      throw new UnpackError('lock-timeout', `等待解包锁 ${lockDir} 超过 ${timeoutMs} ms`);
    }
    await sleep(broken ? 10 : LOCK_POLL_MS);
  }
}

function lockTimeoutMs(env) {
  const text = (env.KORVI_UNPACK_LOCK_TIMEOUT_MS ?? '').trim();
  return /^[0-9]{1,9}$/.test(text) ? Number(text) : DEFAULT_LOCK_TIMEOUT_MS;
}

// ---------------------------------------------------------------------------------------
// Entry names. The archive is trusted only as far as it stays inside its target.

// Splits an archive path into its parts; refuses every form that could leave the target
// on any system the shell runs on.
function entryParts(name, what) {
  if (name.includes('\0') || name.includes('\\')) throw corrupt(`${what}含非法字符：${JSON.stringify(name)}`);
  if (name.startsWith('/') || /^[A-Za-z]:/.test(name)) throw corrupt(`${what}是绝对路径：${JSON.stringify(name)}`);
  const parts = name.split('/').filter((part) => part !== '' && part !== '.');
  for (const part of parts) {
    if (part === '..') throw corrupt(`${what}越出目标目录：${JSON.stringify(name)}`);
    if (part.includes(':')) throw corrupt(`${what}含非法字符：${JSON.stringify(name)}`);
  }
  return parts;
}

function linkTargetParts(target, where) {
  if (target === '' || target.includes('\0') || target.includes('\\')) {
    throw corrupt(`链接 ${where} 的目标非法：${JSON.stringify(target)}`);
  }
  if (target.startsWith('/') || /^[A-Za-z]:/.test(target)) {
    throw corrupt(`链接 ${where} 指向绝对路径：${JSON.stringify(target)}`);
  }
  return target.split('/').filter((part) => part !== '' && part !== '.');
}

// ---------------------------------------------------------------------------------------
// Tar reader (POSIX ustar with pax extended headers and GNU long names). It writes only
// inside its target, never through a link, and creates links last, after every link has
// been resolved against the whole archive and found to stay inside.

function cString(block, start, length) {
  const field = block.subarray(start, start + length);
  const end = field.indexOf(0);
  return (end === -1 ? field : field.subarray(0, end)).toString('utf8');
}

function numberField(block, start, length, what) {
  const field = block.subarray(start, start + length);
  if (field[0] & 0x80) {
    // GNU base-256 form for values that do not fit in octal.
    let value = 0;
    for (let i = 1; i < field.length; i++) value = value * 256 + field[i];
    if ((field[0] & 0x40) || !Number.isSafeInteger(value)) throw corrupt(`${what} 超出范围`);
    return value;
  }
  const text = field.toString('latin1').replace(/[\0 ]+$/, '').replace(/^ +/, '');
  if (text === '') return 0;
  if (!/^[0-7]+$/.test(text)) throw corrupt(`${what} 不是八进制数`);
  return parseInt(text, 8);
}

function checksumMatches(block) {
  const stored = numberField(block, 148, 8, '头部校验和');
  let unsigned = 0;
  let signed = 0;
  for (let i = 0; i < 512; i++) {
    const byte = i >= 148 && i < 156 ? 0x20 : block[i];
    unsigned += byte;
    signed += byte > 127 ? byte - 256 : byte;
  }
  return stored === unsigned || stored === signed;
}

function parsePax(buffer) {
  const records = {};
  let pos = 0;
  while (pos < buffer.length) {
    const space = buffer.indexOf(0x20, pos);
    if (space === -1) throw corrupt('pax 扩展头格式错误');
    const lengthText = buffer.subarray(pos, space).toString('latin1');
    if (!/^[0-9]+$/.test(lengthText)) throw corrupt('pax 扩展头格式错误');
    const length = Number(lengthText);
    const end = pos + length;
    if (length <= space - pos + 1 || end > buffer.length || buffer[end - 1] !== 0x0a) {
      throw corrupt('pax 扩展头格式错误');
    }
    const record = buffer.subarray(space + 1, end - 1).toString('utf8');
    const equals = record.indexOf('=');
    if (equals <= 0) throw corrupt('pax 扩展头格式错误');
    records[record.slice(0, equals)] = record.slice(equals + 1);
    pos = end;
  }
  return records;
}

class TarExtractor {
  constructor(target) {
    this.target = target;
    this.buffer = Buffer.alloc(0);
    this.kinds = new Map(); // relative path -> 'dir' | 'file' | 'link'
    this.links = new Map(); // relative path -> target text
    this.file = null; // { handle, remaining }
    this.skip = 0; // bytes of data or padding to pass over
    this.meta = null; // { type, remaining, chunks }
    this.pax = {};
    this.longName = null;
    this.longLink = null;
    this.zeroBlocks = 0;
    this.done = false;
  }

  // Failures of the disk come out of here sorted into the shell's codes, like every other.
  async write(chunk) {
    try {
      await this.consume(chunk);
    } catch (error) {
      throw fsFailure(error, `解包到 ${this.target} 失败`);
    }
  }

  async consume(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (!this.done) {
      if (this.file) {
        const n = Math.min(this.file.remaining, this.buffer.length);
        if (n === 0 && this.file.remaining > 0) return;
        await this.writeFileData(this.buffer.subarray(0, n));
        this.buffer = this.buffer.subarray(n);
        continue;
      }
      if (this.skip > 0) {
        const n = Math.min(this.skip, this.buffer.length);
        if (n === 0) return;
        this.skip -= n;
        this.buffer = this.buffer.subarray(n);
        continue;
      }
      if (this.meta) {
        const n = Math.min(this.meta.remaining, this.buffer.length);
        if (n === 0 && this.meta.remaining > 0) return;
        this.meta.chunks.push(Buffer.from(this.buffer.subarray(0, n)));
        this.meta.remaining -= n;
        this.buffer = this.buffer.subarray(n);
        if (this.meta.remaining === 0) this.finishMeta();
        continue;
      }
      if (this.buffer.length < 512) return;
      const block = this.buffer.subarray(0, 512);
      this.buffer = this.buffer.subarray(512);
      await this.header(block);
    }
    this.buffer = Buffer.alloc(0);
  }

  async end() {
    if (!this.done) throw corrupt('tar 数据不完整');
    try {
      await this.createLinks();
    } catch (error) {
      throw fsFailure(error, `解包到 ${this.target} 失败`);
    }
  }

  async abort() {
    if (this.file) {
      await this.file.handle.close().catch(() => {});
      this.file = null;
    }
  }

  async writeFileData(data) {
    let offset = 0;
    while (offset < data.length) {
      const { bytesWritten } = await this.file.handle.write(data, offset, data.length - offset);
      offset += bytesWritten;
    }
    this.file.remaining -= data.length;
    if (this.file.remaining === 0) {
      const { handle, padding } = this.file;
      this.file = null;
      this.skip = padding;
      await handle.close();
    }
  }

  finishMeta() {
    const { type, chunks, padding } = this.meta;
    this.meta = null;
    this.skip = padding;
    const data = Buffer.concat(chunks);
    if (type === 'x') this.pax = parsePax(data);
    else if (type === 'L') this.longName = cString(data, 0, data.length);
    else if (type === 'K') this.longLink = cString(data, 0, data.length);
    // 'g' (global pax header) carries nothing we use.
  }

  async header(block) {
    if (block.every((byte) => byte === 0)) {
      this.zeroBlocks += 1;
      if (this.zeroBlocks === 2) this.done = true;
      return;
    }
    if (this.zeroBlocks > 0) throw corrupt('tar 结束块之后仍有数据');
    if (!checksumMatches(block)) throw corrupt('tar 头部校验和不符');
    const magic = block.subarray(257, 263).toString('latin1');
    if (!magic.startsWith('ustar')) throw corrupt('不是 ustar 格式的 tar 数据');
    const type = String.fromCharCode(block[156] || 0x30);
    const headerSize = numberField(block, 124, 12, '条目大小');
    const padding = (512 - (headerSize % 512)) % 512;

    if (type === 'x' || type === 'g' || type === 'L' || type === 'K') {
      if (headerSize > MAX_META_BYTES) throw corrupt('扩展头过大');
      this.meta = { type, remaining: headerSize, padding, chunks: [] };
      if (headerSize === 0) this.finishMeta();
      return;
    }

    const pax = this.pax;
    const ustarPrefix = magic === 'ustar\0' ? cString(block, 345, 155) : '';
    const shortName = cString(block, 0, 100);
    const name = pax.path ?? this.longName ?? (ustarPrefix ? `${ustarPrefix}/${shortName}` : shortName);
    const linkName = pax.linkpath ?? this.longLink ?? cString(block, 157, 100);
    let size = headerSize;
    if (pax.size !== undefined) {
      if (!/^[0-9]+$/.test(pax.size) || !Number.isSafeInteger(Number(pax.size))) throw corrupt('pax 大小非法');
      size = Number(pax.size);
    }
    this.pax = {};
    this.longName = null;
    this.longLink = null;
    const dataPadding = (512 - (size % 512)) % 512;

    const parts = entryParts(name, '条目');
    const rel = parts.join('/');
    switch (type) {
      case '0':
      case '7': {
        if (parts.length === 0) throw corrupt('文件条目没有名字');
        const mode = numberField(block, 100, 8, '权限位') & 0o111 ? 0o755 : 0o644;
        const handle = await this.openFile(parts, rel, mode);
        if (size === 0) {
          await handle.close();
          this.skip = dataPadding;
        } else {
          this.file = { handle, remaining: size, padding: dataPadding };
        }
        return;
      }
      case '5':
        if (parts.length > 0) await this.makeDirectory(parts, rel);
        this.skip = size + dataPadding;
        return;
      case '2':
        if (parts.length === 0) throw corrupt('链接条目没有名字');
        await this.ensureParents(parts);
        if (this.kinds.has(rel)) throw corrupt(`重复的条目：${rel}`);
        linkTargetParts(linkName, rel);
        this.kinds.set(rel, 'link');
        this.links.set(rel, linkName);
        this.skip = size + dataPadding;
        return;
      default:
        throw corrupt(`不支持的条目类型 ${JSON.stringify(type)}：${rel}`);
    }
  }

  absolute(parts) {
    return path.join(this.target, ...parts);
  }

  // Creates the missing parent directories of an entry. A parent that is a file or a link
  // is refused, so nothing is ever written through a link.
  async ensureParents(parts) {
    for (let i = 1; i < parts.length; i++) {
      const rel = parts.slice(0, i).join('/');
      const kind = this.kinds.get(rel);
      if (kind === 'dir') continue;
      if (kind) throw corrupt(`条目 ${parts.join('/')} 经过非目录 ${rel}`);
      await this.mkdir(parts.slice(0, i), rel);
    }
  }

  async mkdir(parts, rel) {
    try {
      await fsp.mkdir(this.absolute(parts), { mode: 0o755 });
    } catch (error) {
      throw fsFailure(error, `无法创建目录 ${rel}`);
    }
    this.kinds.set(rel, 'dir');
  }

  async makeDirectory(parts, rel) {
    await this.ensureParents(parts);
    const kind = this.kinds.get(rel);
    if (kind === 'dir') return;
    if (kind) throw corrupt(`重复的条目：${rel}`);
    await this.mkdir(parts, rel);
  }

  async openFile(parts, rel, mode) {
    await this.ensureParents(parts);
    if (this.kinds.has(rel)) throw corrupt(`重复的条目：${rel}`);
    this.kinds.set(rel, 'file');
    try {
      return await fsp.open(this.absolute(parts), 'wx', mode);
    } catch (error) {
      throw fsFailure(error, `无法创建文件 ${rel}`);
    }
  }

  // Follows a link through the links of this archive (the target holds nothing else) and
  // returns where it ends, relative to the target; refuses any step above the target.
  resolveLink(rel, depth = 0) {
    if (depth > MAX_LINK_DEPTH) throw corrupt(`链接 ${rel} 成环或过深`);
    const stack = rel.split('/').slice(0, -1);
    for (const part of linkTargetParts(this.links.get(rel), rel)) {
      if (part === '..') {
        if (stack.length === 0) throw corrupt(`链接 ${rel} 指向目标目录之外`);
        stack.pop();
        continue;
      }
      stack.push(part);
      const here = stack.join('/');
      if (this.links.has(here)) {
        const resolved = this.resolveLink(here, depth + 1);
        stack.length = 0;
        stack.push(...resolved);
      }
    }
    return stack;
  }

  async createLinks() {
    const resolved = new Map();
    for (const rel of this.links.keys()) resolved.set(rel, this.resolveLink(rel));
    for (const [rel, target] of this.links) {
      const kind = this.kinds.get(resolved.get(rel).join('/'));
      try {
        await fsp.symlink(target, this.absolute(rel.split('/')), kind === 'dir' ? 'dir' : 'file');
      } catch (error) {
        throw fsFailure(error, `无法创建链接 ${rel}`);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Payload

function zstdAvailable() {
  return typeof zlib().createZstdDecompress === 'function';
}

// Read at once, without a trip through the thread pool: this and the runtime's marker are
// all that a start with its runtime in place reads.
function readManifest(payloadDir) {
  const file = path.join(payloadDir, MANIFEST_NAME);
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (['ENOENT', 'ENOTDIR', 'EISDIR'].includes(error.code)) {
      throw new UnpackError('payload-missing', `载荷清单缺失：${file}`);
    }
    throw new UnpackError('extract-failed', `无法读取载荷清单 ${file}: ${error.message}`);
  }
  let manifest;
  try {
    manifest = JSON.parse(text);
  } catch (error) {
    throw corrupt(`载荷清单不是合法 JSON：${error.message}`);
  }
  const valid =
    manifest !== null &&
    typeof manifest === 'object' &&
    manifest.format === 1 &&
    typeof manifest.archive === 'string' &&
    /^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(manifest.archive) &&
    (manifest.compression === 'br' || manifest.compression === 'zstd') &&
    typeof manifest.sha256 === 'string' &&
    /^[0-9a-f]{64}$/.test(manifest.sha256) &&
    Number.isSafeInteger(manifest.size) &&
    manifest.size >= 0 &&
    typeof manifest.serverJs === 'string';
  if (!valid) throw corrupt(`载荷清单字段缺失或非法：${file}`);
  const serverParts = entryParts(manifest.serverJs, '服务器入口');
  if (serverParts.length === 0) throw corrupt('服务器入口为空');
  return { ...manifest, serverParts };
}

async function checkArchive(archive, manifest) {
  let stat;
  try {
    stat = await fsp.stat(archive);
  } catch (error) {
    if (['ENOENT', 'ENOTDIR'].includes(error.code)) {
      throw new UnpackError('payload-missing', `运行时归档缺失：${archive}`);
    }
    throw new UnpackError('extract-failed', `无法读取运行时归档 ${archive}: ${error.message}`);
  }
  if (!stat.isFile()) throw new UnpackError('payload-missing', `运行时归档缺失：${archive}`);
  if (stat.size !== manifest.size) throw corrupt(`归档大小 ${stat.size} 与清单的 ${manifest.size} 不符`);
}

async function archiveHash(archive) {
  const hash = crypto().createHash('sha256');
  try {
    for await (const chunk of fs.createReadStream(archive)) hash.update(chunk);
  } catch (error) {
    throw new UnpackError('extract-failed', `无法读取运行时归档 ${archive}: ${error.message}`);
  }
  return hash.digest('hex');
}

async function extractArchive(archive, compression, target) {
  const { pipeline } = streams();
  const codecs = zlib();
  const extractor = new TarExtractor(target);
  const source = fs.createReadStream(archive);
  const decompress = compression === 'br' ? codecs.createBrotliDecompress() : codecs.createZstdDecompress();
  // The pipeline may reject with an abort error of its own in place of the one our writer
  // threw, so the writer's failure is kept aside.
  let writeError = null;
  try {
    await pipeline(source, decompress, async (chunks) => {
      try {
        for await (const chunk of chunks) await extractor.write(chunk);
        await extractor.end();
      } catch (error) {
        writeError = error;
        throw error;
      }
    });
  } catch (error) {
    await extractor.abort();
    const cause = writeError ?? error;
    if (cause instanceof UnpackError) throw cause;
    // What is left came from reading the archive (a system call failed) or from decoding it.
    if (cause.syscall) throw new UnpackError('extract-failed', `无法读取运行时归档 ${archive}: ${cause.message}`);
    throw corrupt(`解压失败：${cause.message}`);
  }
}

// Whether the runtime directory holds this payload's runtime. One that another user could
// have made or changed is refused, along with the directories on the way to the server entry.
function runtimeComplete(dir, manifest) {
  let current = dir;
  for (const part of ['', ...manifest.serverParts.slice(0, -1)]) {
    current = path.join(current, part);
    const stat = lstatSyncOrNull(current);
    if (!stat) return false;
    assertPrivate(stat, current);
    if (!stat.isDirectory()) return false;
  }
  try {
    const marker = JSON.parse(fs.readFileSync(path.join(dir, MARKER_NAME), 'utf8'));
    if (marker.sha256 !== manifest.sha256) return false;
    const entry = fs.lstatSync(path.join(dir, ...manifest.serverParts), { throwIfNoEntry: false });
    return entry !== undefined && entry.isFile();
  } catch {
    return false;
  }
}

async function unpack(payloadDir, env) {
  const resolvedPayload = path.resolve(payloadDir);
  const manifest = readManifest(resolvedPayload);
  const root = defaultRuntimeRoot(env);
  const name = `runtime-${manifest.sha256.slice(0, HASH_CHARS)}`;
  const dir = path.join(root, name);
  const result = (unpacked) => ({
    serverJs: path.join(dir, ...manifest.serverParts),
    runtimeRoot: root,
    runtimeDir: dir,
    unpacked,
  });
  // A runtime unpacked earlier was checked against the archive then; its marker says so.
  if (runtimeComplete(dir, manifest)) return result(false);

  const archive = path.join(resolvedPayload, manifest.archive);
  await checkArchive(archive, manifest);
  if (manifest.compression === 'zstd' && !zstdAvailable()) {
    throw new UnpackError('zstd-unsupported', `Node.js ${process.version} 不支持 zstd 解压`);
  }
  await ensureDirectory(root);
  const lock = await acquireLock(root, lockTimeoutMs(env));
  try {
    // Whoever held the lock before us may have unpacked this very runtime.
    if (runtimeComplete(dir, manifest)) return result(false);
    if (await lstatOrNull(dir)) {
      const trash = path.join(root, `.trash-${scratchSuffix()}`);
      try {
        await fsp.rename(dir, trash);
      } catch (error) {
        throw fsFailure(error, `无法移走不完整的运行时 ${dir}`);
      }
      await removeQuietly(trash);
    }
    if ((await archiveHash(archive)) !== manifest.sha256) throw corrupt('归档内容与清单的哈希不符');
    const scratch = path.join(root, `.${name}.tmp-${scratchSuffix()}`);
    try {
      await fsp.mkdir(scratch, { mode: 0o755 });
    } catch (error) {
      throw fsFailure(error, `无法在 ${root} 中创建临时目录`);
    }
    try {
      await extractArchive(archive, manifest.compression, scratch);
      const serverEntry = await lstatOrNull(path.join(scratch, ...manifest.serverParts));
      if (!serverEntry || !serverEntry.isFile()) throw corrupt(`归档中没有服务器入口 ${manifest.serverJs}`);
      const marker = { sha256: manifest.sha256, serverJs: manifest.serverJs };
      await fsp.writeFile(path.join(scratch, MARKER_NAME), JSON.stringify(marker)).catch((error) => {
        throw fsFailure(error, '无法写入运行时标记');
      });
      try {
        await fsp.rename(scratch, dir);
      } catch (error) {
        // Only an unpacker that broke our lock as stale can have got there first; its
        // runtime is as good as ours.
        if (runtimeComplete(dir, manifest)) {
          await removeQuietly(scratch);
          return result(false);
        }
        throw fsFailure(error, `无法把运行时移入 ${dir}`);
      }
    } catch (error) {
      await removeQuietly(scratch);
      throw error;
    }
  } finally {
    await lock.release();
  }
  return result(true);
}

// ---------------------------------------------------------------------------------------
// Collection of old runtimes

async function collect(rootArg, keepArg, env) {
  const root = path.resolve(rootArg);
  const keep = path.resolve(keepArg);
  if (path.dirname(keep) !== root || !RUNTIME_NAME.test(path.basename(keep))) {
    throw new UnpackError('gc-bad-keep', `保留目录 ${keep} 不是 ${root} 下的运行时目录，未做回收`);
  }
  const rootStat = await lstatOrNull(root);
  if (!rootStat) return { runtimeRoot: root, kept: keep, removed: [], failed: [] };
  if (!rootStat.isDirectory()) throw new UnpackError('gc-bad-root', `运行时目录 ${root} 不是目录`);

  const lock = await acquireLock(root, lockTimeoutMs(env));
  const removed = [];
  const failed = [];
  try {
    const entries = await fsp.readdir(root, { withFileTypes: true });
    for (const entry of entries) {
      // Dirent types come from the directory itself: a link is never a directory here,
      // so nothing is followed or removed through one.
      if (!entry.isDirectory()) continue;
      const own = RUNTIME_NAME.test(entry.name) || SCRATCH_NAME.test(entry.name);
      if (!own || entry.name === path.basename(keep)) continue;
      const victim = path.join(root, entry.name);
      // Another user's directory in a shared root is theirs to remove.
      const stat = await lstatOrNull(victim);
      if (!stat || foreign(stat)) continue;
      // Move it aside first, so that a removal cut short never leaves a runtime directory
      // that looks whole but lacks files.
      let target = victim;
      if (RUNTIME_NAME.test(entry.name)) {
        target = path.join(root, `.trash-${scratchSuffix()}`);
        try {
          await fsp.rename(victim, target);
        } catch (error) {
          failed.push({ name: entry.name, error: error.message });
          continue;
        }
      }
      try {
        await fsp.rm(target, { recursive: true, force: true, maxRetries: 2 });
        removed.push(entry.name);
      } catch (error) {
        failed.push({ name: entry.name, error: error.message });
      }
    }
  } finally {
    await lock.release();
  }
  return { runtimeRoot: root, kept: keep, removed, failed };
}

// ---------------------------------------------------------------------------------------
// Command line

function parseArguments(argv) {
  const options = { json: false, gc: false };
  const valued = { '--payload-dir': 'payloadDir', '--runtime-root': 'runtimeRoot', '--keep': 'keep' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const equals = arg.indexOf('=');
    const flag = arg.startsWith('--') && equals > 0 ? arg.slice(0, equals) : arg;
    if (flag === '--json') options.json = true;
    else if (flag === '--gc') options.gc = true;
    else if (valued[flag]) {
      const value = equals > 0 ? arg.slice(equals + 1) : argv[++i];
      if (value === undefined || value === '') throw new UnpackError('usage', `${flag} 需要一个值`);
      options[valued[flag]] = value;
    } else {
      throw new UnpackError('usage', `未知参数：${arg}`);
    }
  }
  if (options.gc) {
    if (!options.runtimeRoot || !options.keep) throw new UnpackError('usage', '--gc 需要 --runtime-root 与 --keep');
  } else if (!options.payloadDir) {
    throw new UnpackError('usage', '需要 --payload-dir');
  }
  return options;
}

// Written straight to the descriptor: opening process.stdout on a pipe, as the shell gives
// it, would load Node's whole network stack for one line.
function printReport(report) {
  const bytes = Buffer.from(`${JSON.stringify(report)}\n`);
  for (let offset = 0; offset < bytes.length; ) {
    try {
      offset += fs.writeSync(1, bytes, offset);
    } catch (error) {
      // A descriptor left non-blocking by whoever started us: try again. Anything else
      // (the reader is gone) leaves nobody to tell.
      if (error.code !== 'EAGAIN') break;
    }
  }
  process.exitCode = report.ok ? 0 : 1;
}

function failureReport(error) {
  const known = error instanceof UnpackError;
  return {
    ok: false,
    code: known ? error.code : 'extract-failed',
    message: known ? error.message : `解包器内部错误：${error && error.stack ? error.stack : String(error)}`,
    serverJs: null,
    runtimeRoot: null,
    runtimeDir: null,
    unpacked: false,
  };
}

async function main() {
  let reported = false;
  const once = (report) => {
    if (!reported) printReport(report);
    reported = true;
  };
  process.on('uncaughtException', (error) => {
    once(failureReport(error));
    process.exit(1);
  });
  try {
    const options = parseArguments(process.argv.slice(2));
    if (options.gc) {
      const result = await collect(options.runtimeRoot, options.keep, process.env);
      once({ ok: true, code: null, message: null, ...result });
    } else {
      const result = await unpack(options.payloadDir, process.env);
      once({ ok: true, code: null, message: null, ...result });
    }
  } catch (error) {
    once(failureReport(error));
  }
}

await main();
