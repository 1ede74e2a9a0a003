#!/usr/bin/env node
// Draws the application icon and writes every file the build and the packages use:
//   32x32.png, 128x128.png, 128x128@2x.png   package icons
//   icon.ico                                 Windows icon group: PNG images 16 to 256
//   icon.icns                                macOS icon family
//   window-icon-16.rgba                      the default window icon, raw RGBA rows
//
//   node icons/make_icons.mjs           write the files next to this script
//   node icons/make_icons.mjs --check   decode the files there and compare their pixels
//                                       with a fresh drawing (exit code 1 on a difference)
//
// The drawing uses only exactly rounded arithmetic (+ - * / sqrt), so every machine draws
// the same pixels. PNG bytes depend on the zlib at hand; the check compares pixels.
import { readFileSync, writeFileSync } from "node:fs";
import { deflateSync, inflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));

// ---- the design, in unit coordinates (0..1, y down) ----------------------------------
// A rounded blue square with a white "k": one upright stroke and two diagonal ones.

const TOP = [0x5c, 0x7c, 0xfa];
const BOTTOM = [0x3b, 0x5b, 0xdb];
const INK = [0xff, 0xff, 0xff];

function roundedSquareDistance(x, y) {
  const inset = 0.04;
  const radius = 0.2;
  const half = 0.5 - inset;
  const qx = Math.abs(x - 0.5) - (half - radius);
  const qy = Math.abs(y - 0.5) - (half - radius);
  const ox = Math.max(qx, 0);
  const oy = Math.max(qy, 0);
  return Math.sqrt(ox * ox + oy * oy) + Math.min(Math.max(qx, qy), 0) - radius;
}

function segmentDistance(x, y, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  let t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
  t = Math.min(1, Math.max(0, t));
  const px = x - (ax + t * dx);
  const py = y - (ay + t * dy);
  return Math.sqrt(px * px + py * py);
}

const STROKE = 0.075;
const STROKES = [
  [0.35, 0.22, 0.35, 0.78],
  [0.4, 0.6, 0.65, 0.4],
  [0.48, 0.55, 0.66, 0.78],
];

// Colour of one sample point, or null outside the icon.
function sample(x, y) {
  if (roundedSquareDistance(x, y) > 0) return null;
  for (const [ax, ay, bx, by] of STROKES) {
    if (segmentDistance(x, y, ax, ay, bx, by) <= STROKE) return INK;
  }
  return TOP.map((c, i) => c + (BOTTOM[i] - c) * y);
}

// RGBA rows from the top; each pixel averages a grid of samples (straight alpha out).
function render(size) {
  const grid = size <= 32 ? 8 : 4;
  const out = new Uint8Array(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, covered = 0;
      for (let sy = 0; sy < grid; sy++) {
        for (let sx = 0; sx < grid; sx++) {
          const c = sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size);
          if (!c) continue;
          r += c[0]; g += c[1]; b += c[2]; covered++;
        }
      }
      const o = (py * size + px) * 4;
      if (covered > 0) {
        out[o] = Math.round(r / covered);
        out[o + 1] = Math.round(g / covered);
        out[o + 2] = Math.round(b / covered);
        out[o + 3] = Math.round((255 * covered) / (grid * grid));
      }
    }
  }
  return out;
}

// ---- PNG ------------------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bits per channel
  ihdr[9] = 6; // RGBA
  const stride = size * 4;
  const raw = Buffer.alloc((stride + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (stride + 1)] = 0; // no filter
    Buffer.from(rgba.buffer, rgba.byteOffset + y * stride, stride).copy(raw, y * (stride + 1) + 1);
  }
  return Buffer.concat([
    PNG_SIGNATURE,
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes an 8-bit RGBA, non-interlaced PNG (what this script writes) to { size, rgba }.
function decodePng(bytes) {
  if (!bytes.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error("not a PNG");
  let offset = 8, width = 0, height = 0;
  const idat = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    if (crc32(bytes.subarray(offset + 4, offset + 8 + length)) !== bytes.readUInt32BE(offset + 8 + length))
      throw new Error(`bad CRC in ${type}`);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 6 || data[12] !== 0) throw new Error("not 8-bit RGBA");
    } else if (type === "IDAT") {
      idat.push(data);
    }
    offset += 12 + length;
    if (type === "IEND") break;
  }
  if (width !== height) throw new Error("not square");
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const rgba = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      if (predictor === undefined) throw new Error(`unknown PNG filter ${filter}`);
      rgba[y * stride + x] = (value + predictor) & 0xff;
    }
  }
  return { size: width, rgba };
}

// ---- ICO and ICNS ---------------------------------------------------------------------

const ICO_SIZES = [16, 32, 48, 64, 128, 256];

function encodeIco(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2); // icon
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, png }, i) => {
    const e = 6 + 16 * i;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, e + 4); // planes
    header.writeUInt16LE(32, e + 6); // bits per pixel
    header.writeUInt32LE(png.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.png)]);
}

function decodeIco(bytes) {
  if (bytes.readUInt16LE(0) !== 0 || bytes.readUInt16LE(2) !== 1) throw new Error("not an icon file");
  const images = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i++) {
    const e = 6 + 16 * i;
    const size = bytes[e] === 0 ? 256 : bytes[e];
    if (bytes.readUInt16LE(e + 6) !== 32) throw new Error("not 32 bits a pixel");
    const length = bytes.readUInt32LE(e + 8);
    const offset = bytes.readUInt32LE(e + 12);
    images.push({ size, image: decodePng(bytes.subarray(offset, offset + length)) });
  }
  return images;
}

// PNG-based icon types: retina types hold twice the pixels of their nominal size.
const ICNS_TYPES = [
  ["ic11", 32],
  ["ic12", 64],
  ["ic07", 128],
  ["ic13", 256],
  ["ic08", 256],
  ["ic14", 512],
  ["ic09", 512],
];

function encodeIcns(pngBySize) {
  const entries = ICNS_TYPES.map(([type, size]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "latin1");
    const png = pngBySize.get(size);
    head.writeUInt32BE(8 + png.length, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "latin1");
  head.writeUInt32BE(8 + entries.reduce((n, e) => n + e.length, 0), 4);
  return Buffer.concat([head, ...entries]);
}

function decodeIcns(bytes) {
  if (bytes.toString("latin1", 0, 4) !== "icns" || bytes.readUInt32BE(4) !== bytes.length)
    throw new Error("not an icns file");
  const images = [];
  for (let offset = 8; offset < bytes.length; ) {
    const type = bytes.toString("latin1", offset, offset + 4);
    const length = bytes.readUInt32BE(offset + 4);
    images.push({ type, image: decodePng(bytes.subarray(offset + 8, offset + length)) });
    offset += length;
  }
  return images;
}

// ---- the files ------------------------------------------------------------------------

const PNG_FILES = [
  ["32x32.png", 32],
  ["128x128.png", 128],
  ["128x128@2x.png", 256],
];
const WINDOW_ICON = "window-icon-16.rgba";

function sizesNeeded() {
  return [...new Set([...ICO_SIZES, ...PNG_FILES.map(([, s]) => s), ...ICNS_TYPES.map(([, s]) => s)])];
}

function write() {
  const pixels = new Map(sizesNeeded().map((s) => [s, render(s)]));
  const pngs = new Map([...pixels].map(([s, rgba]) => [s, encodePng(s, rgba)]));
  for (const [name, size] of PNG_FILES) writeFileSync(path.join(here, name), pngs.get(size));
  writeFileSync(path.join(here, "icon.ico"), encodeIco(ICO_SIZES.map((size) => ({ size, png: pngs.get(size) }))));
  writeFileSync(path.join(here, "icon.icns"), encodeIcns(pngs));
  writeFileSync(path.join(here, WINDOW_ICON), pixels.get(16));
}

function check() {
  const pixels = new Map(sizesNeeded().map((s) => [s, render(s)]));
  const problems = [];
  const same = (what, size, rgba) => {
    const want = pixels.get(size);
    if (!want || rgba.length !== want.length || !Buffer.from(rgba).equals(Buffer.from(want)))
      problems.push(`${what}: pixels differ from the drawing at ${size}x${size}`);
  };
  const read = (name) => readFileSync(path.join(here, name));
  for (const [name, size] of PNG_FILES) {
    const { size: got, rgba } = decodePng(read(name));
    if (got !== size) problems.push(`${name}: ${got} pixels square, expected ${size}`);
    else same(name, size, rgba);
  }
  const ico = decodeIco(read("icon.ico"));
  if (ico.map((i) => i.size).join() !== ICO_SIZES.join())
    problems.push(`icon.ico: sizes ${ico.map((i) => i.size).join()}, expected ${ICO_SIZES.join()}`);
  for (const { size, image } of ico) same(`icon.ico`, size, image.rgba);
  const icns = decodeIcns(read("icon.icns"));
  if (icns.map((i) => i.type).join() !== ICNS_TYPES.map(([t]) => t).join())
    problems.push("icon.icns: unexpected entries " + icns.map((i) => i.type).join());
  for (const { type, image } of icns) same(`icon.icns ${type}`, image.size, image.rgba);
  const windowIcon = read(WINDOW_ICON);
  if (windowIcon.length !== 16 * 16 * 4) problems.push(`${WINDOW_ICON}: ${windowIcon.length} bytes, expected 1024`);
  else same(WINDOW_ICON, 16, windowIcon);
  // The default window icon is the 16-pixel image of the icon group.
  if (ico.length && !Buffer.from(ico[0].image.rgba).equals(windowIcon))
    problems.push(`${WINDOW_ICON} differs from the 16-pixel image of icon.ico`);
  for (const p of problems) console.error(p);
  if (problems.length === 0) console.log("icons match their drawing");
  return problems.length === 0;
}

if (process.argv.includes("--check")) process.exitCode = check() ? 0 : 1;
else write();
