// Tar writer (POSIX ustar, with a pax extended header for what ustar cannot hold). The
// payload build uses it to pack the server runtime; tests use it to build archives that a
// careful reader must refuse, so it writes whatever it is given without judging names.

const BLOCK = 512;

export const TAR_END = Buffer.alloc(2 * BLOCK);

const TYPE_FLAGS = { file: '0', dir: '5', symlink: '2', hardlink: '1', pax: 'x' };

function writeString(block, text, start, length) {
  const bytes = Buffer.from(text, 'utf8');
  bytes.copy(block, start, 0, Math.min(bytes.length, length));
}

function writeOctal(block, value, start, length) {
  const digits = value.toString(8).padStart(length - 1, '0');
  block.write(`${digits}\0`, start, length, 'latin1');
}

const fitsUstar = (text) => /^[\x20-\x7e]*$/.test(text) && Buffer.byteLength(text) <= 100;

function header({ name, type, size, mode, linkname, mtime }) {
  const block = Buffer.alloc(BLOCK);
  writeString(block, name, 0, 100);
  writeOctal(block, mode, 100, 8);
  writeOctal(block, 0, 108, 8); // uid
  writeOctal(block, 0, 116, 8); // gid
  writeOctal(block, size, 124, 12);
  writeOctal(block, mtime, 136, 12);
  block.fill(0x20, 148, 156); // checksum counts as spaces while it is summed
  block.write(TYPE_FLAGS[type] ?? type, 156, 1, 'latin1');
  writeString(block, linkname, 157, 100);
  block.write('ustar\x0000', 257, 8, 'latin1');
  let sum = 0;
  for (const byte of block) sum += byte;
  block.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 8, 'latin1');
  return block;
}

function padding(size) {
  return Buffer.alloc((BLOCK - (size % BLOCK)) % BLOCK);
}

function paxRecord(key, value) {
  const body = ` ${key}=${value}\n`;
  let length = Buffer.byteLength(body);
  // The length counts its own digits.
  while (String(length).length + Buffer.byteLength(body) !== length) {
    length = String(length).length + Buffer.byteLength(body);
  }
  return `${length}${body}`;
}

// One archive entry: its header blocks, then its data padded to whole blocks.
// entry: { name, type: 'file' | 'dir' | 'symlink' | a raw type flag, data?, mode?, linkname?,
// mtime? }. Names are written as given; a directory's name gets no slash added.
export function tarEntry(entry) {
  const data = entry.data ?? Buffer.alloc(0);
  const name = entry.name;
  const linkname = entry.linkname ?? '';
  const mode = entry.mode ?? (entry.type === 'dir' ? 0o755 : 0o644);
  const mtime = entry.mtime ?? 0;
  const chunks = [];
  let records = '';
  if (!fitsUstar(name)) records += paxRecord('path', name);
  if (!fitsUstar(linkname)) records += paxRecord('linkpath', linkname);
  if (data.length > 0o77777777777) records += paxRecord('size', String(data.length));
  if (records) {
    const pax = Buffer.from(records, 'utf8');
    chunks.push(header({ name: 'PaxHeader', type: 'pax', size: pax.length, mode: 0o644, linkname: '', mtime }));
    chunks.push(pax, padding(pax.length));
  }
  const shortName = fitsUstar(name) ? name : Buffer.from(name).subarray(0, 100).toString('latin1');
  const shortLink = fitsUstar(linkname) ? linkname : '';
  chunks.push(header({ name: shortName, type: entry.type, size: data.length, mode, linkname: shortLink, mtime }));
  if (data.length) chunks.push(data, padding(data.length));
  return Buffer.concat(chunks);
}
