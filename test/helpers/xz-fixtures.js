// Hand-built .xz container pieces (stream header, stream footer, index) with their CRC32 values,
// and small wrappers around the real `xz` tool for files made and listed inside a test.
'use strict';

const { execFileSync, spawnSync } = require('node:child_process');
const zlib = require('node:zlib');

const XZ_MAGIC = Buffer.from([0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00]);
const kFooterMagic = Buffer.from([0x59, 0x5a]);

const CHECK = { none: 0, crc32: 1, crc64: 4, sha256: 10 };

// Node 20.15 and later have zlib.crc32; older releases get the same CRC-32 (IEEE, reflected)
// from a 256-entry table.
let crcTable = null;
function tableCrc32(bytes) {
  if (crcTable === null) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}
const crc32 = typeof zlib.crc32 === 'function' ? (bytes) => zlib.crc32(bytes) : tableCrc32;

function uint32le(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(value >>> 0);
  return b;
}

// The two stream-flag bytes: a zero byte, then the check ID in the low four bits. `flags`
// replaces them whole, to set reserved bits.
function streamFlags(check, flags) {
  return flags ? Buffer.from(flags) : Buffer.from([0x00, check]);
}

// Magic, stream flags, CRC32 of the flags: 12 bytes.
function streamHeader(check, { flags } = {}) {
  const f = streamFlags(check, flags);
  return Buffer.concat([XZ_MAGIC, f, uint32le(crc32(f))]);
}

// CRC32 of (backward size field, flags), the backward size field, flags, "YZ": 12 bytes. The
// field stores backwardSize / 4 - 1, so backwardSize must be a multiple of 4, at least 4.
function streamFooter(check, backwardSize, { flags } = {}) {
  const body = Buffer.concat([uint32le(backwardSize / 4 - 1), streamFlags(check, flags)]);
  return Buffer.concat([uint32le(crc32(body)), body, kFooterMagic]);
}

// The .xz variable-length integer: seven bits a byte, low bits first.
function vli(value) {
  let n = BigInt(value);
  const out = [];
  do {
    let byte = Number(n & 0x7fn);
    n >>= 7n;
    if (n > 0n) byte |= 0x80;
    out.push(byte);
  } while (n > 0n);
  return Buffer.from(out);
}

// An index: indicator 0x00, record count, one (unpadded size, uncompressed size) pair per
// record, zero padding to a multiple of four, CRC32 of all of that. Sizes may be BigInts.
function index(records = []) {
  const parts = [Buffer.from([0x00]), vli(records.length)];
  for (const r of records) parts.push(vli(r.unpaddedSize), vli(r.uncompressedSize));
  let body = Buffer.concat(parts);
  body = Buffer.concat([body, Buffer.alloc((4 - (body.length % 4)) % 4)]);
  return Buffer.concat([body, uint32le(crc32(body))]);
}

// The .xz variable-length integer at `pos` of `buf`: [value, position after it].
function readVli(buf, pos) {
  let value = 0;
  let shift = 0;
  for (;;) {
    const b = buf[pos++];
    value += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if ((b & 0x80) === 0) return [value, pos];
  }
}

// A copy of a one-block stream whose index claims `uncompressedSize` bytes for that block. The
// index and footer CRCs are made right and the sizes of the file still add up, so only the
// decoder, checking the data against the index, can tell.
function forgeIndexSize(buf, uncompressedSize) {
  const { backwardSize, check } = readFooter(buf);
  const start = buf.length - 12 - backwardSize;
  const [count, pos] = readVli(buf, start + 1);
  if (count !== 1) throw new Error(`expected a one-block stream, found ${count} blocks`);
  const [unpaddedSize] = readVli(buf, pos);
  const idx = index([{ unpaddedSize, uncompressedSize }]);
  return Buffer.concat([buf.subarray(0, start), idx, streamFooter(check, idx.length)]);
}

// A stream made of its header, its index and its footer, with no block data: the index reader
// never looks at blocks. `gap` is put between the index and the footer and counted in the
// footer's backward size.
function stream({ check = CHECK.crc32, records = [], gap = 0 } = {}) {
  const idx = Buffer.concat([index(records), Buffer.alloc(gap)]);
  return Buffer.concat([streamHeader(check), idx, streamFooter(check, idx.length)]);
}

// The smallest complete file: header, the 8-byte index of no records, footer.
function emptyStream(check = CHECK.crc32) {
  return stream({ check });
}

// The backward size (in bytes) and check ID stored in the footer at the end of `buf`.
function readFooter(buf) {
  const footer = buf.subarray(buf.length - 12);
  return { backwardSize: (footer.readUInt32LE(4) + 1) * 4, check: footer[9] & 0x0f };
}

// A copy of `buf` with byte `offset` XORed with `mask` (negative offsets count from the end).
function flip(buf, offset, mask = 0x01) {
  const copy = Buffer.from(buf);
  copy[offset < 0 ? copy.length + offset : offset] ^= mask;
  return copy;
}

// The check names that `xz --robot` prints, as check IDs.
function checkId(name) {
  const known = { None: 0, CRC32: 1, CRC64: 4, 'SHA-256': 10 };
  if (name in known) return known[name];
  const unknown = /^Unknown-(\d+)$/.exec(name);
  if (unknown) return Number(unknown[1]);
  throw new Error(`unexpected check name ${name}`);
}

// The xz tool's environment for the tests: without XZ_OPT and XZ_DEFAULTS, so that the user's
// settings change no figure.
function xzEnv() {
  const env = { ...process.env };
  delete env.XZ_OPT;
  delete env.XZ_DEFAULTS;
  return env;
}

// Runs the xz tool with `args`, `input` (if any) on its standard input, in `cwd`, and returns
// spawnSync's result: its status, stdout and stderr (strings with `encoding`), whatever it said.
function xzRun(args, { input, cwd, encoding } = {}) {
  return spawnSync('xz', args, { input, cwd, encoding, env: xzEnv(), maxBuffer: 1 << 30 });
}

// The standard output of the xz tool run with `args` on `input` (if any), which must succeed:
// with input and no file named, xz writes what it makes to standard output.
function xz(args, input) {
  if (!Array.isArray(args)) throw new TypeError('xz(args, input) takes the arguments first');
  const run = xzRun(args, { input });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`xz ${args.join(' ')}: ${run.stderr.toString()}`);
  return run.stdout;
}

// Compresses `input` with the xz tool, to stdout.
function xzCompress(input, args = []) {
  return xz(['--compress', '--stdout', ...args], input);
}

// What `xz --robot -lvv` says about the last stream of `file`: its block count, uncompressed
// size, check ID, and the sum of its blocks' total sizes.
function xzListLastStream(file) {
  const lines = execFileSync('xz', ['--robot', '-lvv', file], { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.split('\t'));
  const streams = lines.filter((f) => f[0] === 'stream');
  const last = streams[streams.length - 1];
  const blocks = lines.filter((f) => f[0] === 'block' && f[1] === last[1]);
  return {
    blockCount: Number(last[2]),
    uncompressedSize: Number(last[6]),
    check: checkId(last[8]),
    blocksTotalSize: blocks.reduce((sum, f) => sum + Number(f[6]), 0),
  };
}

module.exports = {
  XZ_MAGIC,
  CHECK,
  crc32,
  tableCrc32,
  streamHeader,
  streamFooter,
  vli,
  index,
  stream,
  emptyStream,
  readFooter,
  readVli,
  forgeIndexSize,
  flip,
  checkId,
  xz,
  xzRun,
  xzCompress,
  xzListLastStream,
};
