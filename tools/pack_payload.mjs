// Packs the web application's server build into the shell's payload directory:
//
//   node tools/pack_payload.mjs --src DIR --entry REL --unpacker FILE --out DIR
//                               [--compression br|zstd] [--quality 0-11]
//
// writes, each replaced atomically:
//   OUT/runtime.tar.br   the tree of DIR as a tar archive, Brotli-compressed (.tar.zst for zstd)
//   OUT/runtime.json     manifest: {"format": 1, "archive", "compression", "sha256" (of the
//                        archive file), "size" (its bytes), "serverJs" (REL, with slashes)}
//   OUT/unpack.mjs       a copy of FILE
//
// The archive is reproducible: entries sorted by name, times from SOURCE_DATE_EPOCH (else
// 0), owners 0, modes 0755 for directories and executables and 0644 for other files, so an
// unchanged tree keeps its hash and installed runtimes stay current.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { Readable, Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import zlib from 'node:zlib';
import { TAR_END, tarEntry } from './tar.mjs';

const ARCHIVES = { br: 'runtime.tar.br', zstd: 'runtime.tar.zst' };

function fail(message) {
  process.stderr.write(`pack_payload: ${message}\n`);
  process.exit(1);
}

function parseArguments(argv) {
  const options = { compression: 'br', quality: 11 };
  const names = {
    '--src': 'src',
    '--entry': 'entry',
    '--unpacker': 'unpacker',
    '--out': 'out',
    '--compression': 'compression',
    '--quality': 'quality',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || argv[i + 1] === undefined) fail(`bad argument ${argv[i]}`);
    options[key] = argv[i + 1];
  }
  for (const key of ['src', 'entry', 'unpacker', 'out']) {
    if (!options[key]) fail(`--${key} is required`);
  }
  if (!ARCHIVES[options.compression]) fail(`unknown compression ${options.compression}`);
  options.quality = Number(options.quality);
  if (!Number.isInteger(options.quality) || options.quality < 0 || options.quality > 11) fail('--quality is 0 to 11');
  return options;
}

// Lists the tree below root, parents before children, in byte order of the names.
async function listTree(root) {
  const out = [];
  async function walk(dir, rel) {
    const entries = await fsp.readdir(dir, { withFileTypes: true });
    entries.sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)));
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      const name = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        out.push({ type: 'dir', name, full });
        await walk(full, name);
      } else if (entry.isFile()) {
        out.push({ type: 'file', name, full });
      } else if (entry.isSymbolicLink()) {
        const linkname = await fsp.readlink(full);
        const resolved = path.resolve(path.dirname(full), linkname);
        const inside = path.relative(root, resolved);
        if (path.isAbsolute(linkname) || inside.startsWith('..') || path.isAbsolute(inside)) {
          fail(`${full} links out of the tree (${linkname})`);
        }
        out.push({ type: 'symlink', name, linkname: linkname.split(path.sep).join('/') });
      } else {
        fail(`${full} is neither file, directory nor link`);
      }
    }
  }
  await walk(root, '');
  return out;
}

async function* tarStream(entries, mtime) {
  for (const entry of entries) {
    if (entry.type === 'file') {
      const data = await fsp.readFile(entry.full);
      const stat = await fsp.stat(entry.full);
      yield tarEntry({ name: entry.name, type: 'file', data, mode: stat.mode & 0o111 ? 0o755 : 0o644, mtime });
    } else if (entry.type === 'dir') {
      yield tarEntry({ name: `${entry.name}/`, type: 'dir', mode: 0o755, mtime });
    } else {
      yield tarEntry({ name: entry.name, type: 'symlink', linkname: entry.linkname, mode: 0o777, mtime });
    }
  }
  yield TAR_END;
}

function compressor(compression, quality) {
  if (compression === 'br') {
    return zlib.createBrotliCompress({
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: quality,
        [zlib.constants.BROTLI_PARAM_LGWIN]: 24,
      },
    });
  }
  if (typeof zlib.createZstdCompress !== 'function') fail(`Node.js ${process.version} has no zstd`);
  return zlib.createZstdCompress();
}

async function replaceAtomically(target, write) {
  const scratch = `${target}.tmp-${process.pid}`;
  try {
    await write(scratch);
    await fsp.rename(scratch, target);
  } catch (error) {
    await fsp.rm(scratch, { force: true });
    throw error;
  }
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const src = path.resolve(options.src);
  const out = path.resolve(options.out);
  const entryParts = options.entry.split(/[\\/]/).filter((part) => part && part !== '.');
  if (entryParts.length === 0 || entryParts.includes('..')) fail(`bad entry ${options.entry}`);
  const entryStat = await fsp.stat(path.join(src, ...entryParts)).catch(() => null);
  if (!entryStat || !entryStat.isFile()) fail(`the entry ${options.entry} is not a file under ${src}`);

  const epoch = Number(process.env.SOURCE_DATE_EPOCH ?? 0);
  const mtime = Number.isSafeInteger(epoch) && epoch > 0 ? epoch : 0;
  const entries = await listTree(src);
  await fsp.mkdir(out, { recursive: true });

  const archiveName = ARCHIVES[options.compression];
  const hash = createHash('sha256');
  let size = 0;
  await replaceAtomically(path.join(out, archiveName), (scratch) =>
    pipeline(
      Readable.from(tarStream(entries, mtime)),
      compressor(options.compression, options.quality),
      new Transform({
        transform(chunk, _encoding, callback) {
          hash.update(chunk);
          size += chunk.length;
          callback(null, chunk);
        },
      }),
      fs.createWriteStream(scratch),
    ),
  );
  const manifest = {
    format: 1,
    archive: archiveName,
    compression: options.compression,
    sha256: hash.digest('hex'),
    size,
    serverJs: entryParts.join('/'),
  };
  await replaceAtomically(path.join(out, 'runtime.json'), (scratch) =>
    fsp.writeFile(scratch, `${JSON.stringify(manifest, null, 2)}\n`),
  );
  await replaceAtomically(path.join(out, 'unpack.mjs'), (scratch) => fsp.copyFile(options.unpacker, scratch));
  for (const [kind, name] of Object.entries(ARCHIVES)) {
    if (kind !== options.compression) await fsp.rm(path.join(out, name), { force: true });
  }
}

await main();
