// A writer of forged .xz files for the tests of the block layer. parse() takes a file apart
// into streams and blocks, reading each stream from its footer and index as xz does, without
// the package's own readers; write() puts such a structure back together, with every CRC32 and
// size made right unless a field says otherwise. A test changes one field between the two (an
// index record, a block header's sizes, a stream's check) and so forges exactly one fault.
'use strict';

const fx = require('./xz-fixtures');

const kCheckSizes = [0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64];

function checkSize(check) {
  return kCheckSizes[check & 0x0f];
}

function readVli(buf, pos) {
  return fx.readVli(buf, pos);
}

// The fields of a block header: its flags byte, the sizes it records (null where left out) and
// the bytes of its filter flags as they stand.
function parseBlockHeader(header) {
  const flags = header[1];
  let pos = 2;
  let compressedSize = null;
  let uncompressedSize = null;
  if (flags & 0x40) [compressedSize, pos] = readVli(header, pos);
  if (flags & 0x80) [uncompressedSize, pos] = readVli(header, pos);
  const filterCount = (flags & 0x03) + 1;
  const start = pos;
  for (let i = 0; i < filterCount; i++) {
    let propertiesSize;
    [, pos] = readVli(header, pos);
    [propertiesSize, pos] = readVli(header, pos);
    pos += propertiesSize;
  }
  return { flags, compressedSize, uncompressedSize, filterFlags: header.subarray(start, pos) };
}

// A block header with these fields: `compressedSize` and `uncompressedSize` recorded where they
// are numbers, left out where null; its size byte and CRC32 computed unless `size` forces the
// size byte.
function blockHeader({ compressedSize = null, uncompressedSize = null, filterFlags, filterCount,
  size = null }) {
  const flags = (filterCount - 1) | (compressedSize !== null ? 0x40 : 0) |
    (uncompressedSize !== null ? 0x80 : 0);
  const parts = [Buffer.from([0, flags])];
  if (compressedSize !== null) parts.push(fx.vli(compressedSize));
  if (uncompressedSize !== null) parts.push(fx.vli(uncompressedSize));
  parts.push(filterFlags);
  let body = Buffer.concat(parts);
  const length = size ?? Math.ceil((body.length + 4) / 4) * 4;
  body = Buffer.concat([body, Buffer.alloc(Math.max(length - 4 - body.length, 0))]);
  body[0] = length / 4 - 1;
  return Buffer.concat([body, uint32le(fx.crc32(body))]);
}

function uint32le(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(value >>> 0);
  return b;
}

// The streams of a complete file, from its end: each { check, headerFlags, footerFlags,
// blocks: [{ header, data, check, uncompressedSize }], padding } where `padding` counts the
// zero bytes after the stream, and each block's data is its compressed data without the block
// padding that follows it.
function parse(buf) {
  const streams = [];
  let end = buf.length;
  while (end > 0) {
    let padding = 0;
    while (end > 0 && buf[end - 1] === 0) {
      end--;
      padding++;
    }
    const footer = buf.subarray(end - 12, end);
    const backwardSize = (footer.readUInt32LE(4) + 1) * 4;
    const check = footer[9] & 0x0f;
    const indexStart = end - 12 - backwardSize;
    let [count, pos] = readVli(buf, indexStart + 1);
    const records = [];
    for (let i = 0; i < count; i++) {
      let unpaddedSize;
      let uncompressedSize;
      [unpaddedSize, pos] = readVli(buf, pos);
      [uncompressedSize, pos] = readVli(buf, pos);
      records.push({ unpaddedSize, uncompressedSize });
    }
    const blocksSize = records.reduce((sum, r) => sum + Math.ceil(r.unpaddedSize / 4) * 4, 0);
    const start = indexStart - blocksSize - 12;
    let at = start + 12;
    const blocks = records.map((r) => {
      const headerSize = (buf[at] + 1) * 4;
      const header = Buffer.from(buf.subarray(at, at + headerSize));
      const dataSize = r.unpaddedSize - headerSize - checkSize(check);
      const data = Buffer.from(buf.subarray(at + headerSize, at + headerSize + dataSize));
      // Block padding sits between the compressed data and the check.
      at += Math.ceil(r.unpaddedSize / 4) * 4;
      const value = Buffer.from(buf.subarray(at - checkSize(check), at));
      return { header, data, check: value, uncompressedSize: r.uncompressedSize };
    });
    streams.unshift({
      check,
      headerFlags: Buffer.from(buf.subarray(start + 6, start + 8)),
      footerFlags: Buffer.from(footer.subarray(8, 10)),
      blocks,
      padding,
    });
    end = start;
  }
  return streams;
}

// The file of these streams. Index records are the blocks' own sizes unless a block carries
// `record` ({ unpaddedSize, uncompressedSize }, either may be left out) in their place.
function write(streams) {
  const parts = [];
  for (const stream of streams) {
    const header = Buffer.concat([fx.XZ_MAGIC, stream.headerFlags, uint32le(fx.crc32(stream.headerFlags))]);
    parts.push(header);
    const records = [];
    for (const block of stream.blocks) {
      const unpaddedSize = block.header.length + block.data.length + block.check.length;
      parts.push(block.header, block.data, Buffer.alloc((4 - (block.data.length % 4)) % 4), block.check);
      records.push({ unpaddedSize, uncompressedSize: block.uncompressedSize, ...block.record });
    }
    const idx = fx.index(records);
    const footerBody = Buffer.concat([uint32le(idx.length / 4 - 1), stream.footerFlags]);
    parts.push(idx, uint32le(fx.crc32(footerBody)), footerBody, Buffer.from([0x59, 0x5a]));
    parts.push(Buffer.alloc(stream.padding));
  }
  return Buffer.concat(parts);
}

// A copy of block `block` whose header records the given sizes (`true` for the block's own
// figure, null to leave it out).
function withHeaderSizes(block, { compressedSize, uncompressedSize }) {
  const fields = parseBlockHeader(block.header);
  const header = blockHeader({
    compressedSize: compressedSize === true ? block.data.length : compressedSize,
    uncompressedSize: uncompressedSize === true ? block.uncompressedSize : uncompressedSize,
    filterFlags: fields.filterFlags,
    filterCount: (fields.flags & 0x03) + 1,
  });
  return { ...block, header };
}

// What `xz -dc` answers for `file`: its output, whether it succeeded, and its message with the
// program's name taken off.
function xzVerdict(file) {
  const run = fx.xzRun(['-dc'], { input: file });
  if (run.status === 0) return { ok: true, stdout: run.stdout, message: '' };
  return { ok: false, stdout: run.stdout, message: xzMessage(run.stderr.toString()) };
}

// The text of a message of xz or kelvarin without the program name and file name before it.
function xzMessage(stderr) {
  const line = stderr.trim().split('\n').pop() ?? '';
  return line.replace(/^[^:]+: (\(stdin\)|[^:]+): /, '');
}

module.exports = {
  checkSize,
  parseBlockHeader,
  blockHeader,
  parse,
  write,
  withHeaderSizes,
  xzVerdict,
  xzMessage,
};
