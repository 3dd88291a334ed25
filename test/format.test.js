'use strict';

// The format module (lib/format/xz.js) against bytes that xz writes and figures worked out by
// hand: stream headers, indexes and footers written as xz writes them, variable-length integers
// with liblzma's limits, LZMA2 dictionary sizes and chunk headers.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const xz = require('../lib/format/xz');
const { xzCompress } = require('./helpers/xz-fixtures');

// Half random (stored in uncompressed LZMA2 chunks), half repetitive (LZMA chunks).
const sample = Buffer.concat([randomBytes(150000), Buffer.alloc(150000, 'hello ')]);

// A file that xz makes of `sample` with these arguments, and its blocks as `xz --robot -lvv`
// lists them: { compressedOffset, headerSize, compressedSize, uncompressedSize }.
function xzFile(args) {
  const bytes = xzCompress(sample, args);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-format-'));
  const file = path.join(dir, 'sample.xz');
  try {
    fs.writeFileSync(file, bytes);
    const blocks = execFileSync('xz', ['--robot', '-lvv', file], { encoding: 'utf8' })
      .split('\n').map((line) => line.split('\t')).filter((f) => f[0] === 'block')
      .map((f) => ({ compressedOffset: Number(f[4]), uncompressedSize: Number(f[7]),
        headerSize: Number(f[11]), compressedSize: Number(f[13]) }));
    return { bytes, blocks };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe('stream header, index and footer', () => {
  // Each check with its id and the size of its field, as the format fixes them.
  const checks = [['none', 0, 0], ['crc32', 1, 4], ['crc64', 4, 8], ['sha256', 10, 32]];
  for (const [name, id, size] of checks) {
    test(`as xz writes them, --check=${name}`, () => {
      const { bytes, blocks } = xzFile([`--check=${name}`, '-T2', '--block-size=100000']);
      assert.equal(blocks.length, 3);
      assert.equal(xz.checkSize(id), size);

      const header = bytes.subarray(0, xz.kStreamHeaderSize);
      assert.deepEqual(xz.writeStreamHeader(id), header);
      assert.deepEqual(header.subarray(0, 6), xz.kStreamMagic);
      const parsed = xz.parseStreamHeader(bytes);
      assert.equal(parsed.check, id);

      const records = blocks.map((b) => ({ unpaddedSize: b.headerSize + b.compressedSize + size,
        uncompressedSize: b.uncompressedSize }));
      const tail = xz.streamTail(parsed.flags, records);
      assert.deepEqual(tail, bytes.subarray(bytes.length - tail.length));

      const footer = xz.parseStreamFooter(bytes.subarray(bytes.length - xz.kStreamFooterSize));
      assert.equal(footer.crcValid, true);
      assert.equal(footer.magicValid, true);
      assert.deepEqual(footer.flags, parsed.flags);
      assert.equal(footer.indexSize, tail.length - xz.kStreamFooterSize);
      assert.deepEqual(bytes.subarray(-2), xz.kFooterMagic);
    });
  }

  test('a damaged header is refused, and a footer tells which of its parts is wrong', () => {
    const header = xz.writeStreamHeader(4);
    const cases = [
      ['short', header.subarray(0, 11)],
      ['magic', Buffer.concat([Buffer.from([0xfe]), header.subarray(1)])],
      ['reserved flag bits', Buffer.from(header).fill(0x14, 7, 8)],
      ['CRC32', Buffer.from(header).fill(0, 8, 9)],
    ];
    for (const [what, bytes] of cases) assert.equal(xz.parseStreamHeader(bytes), null, what);

    const footer = xz.streamTail(header.subarray(6, 8), []).subarray(-xz.kStreamFooterSize);
    const noMagic = Buffer.from(footer).fill(0x41, 11);
    assert.deepEqual(
      [xz.parseStreamFooter(noMagic).crcValid, xz.parseStreamFooter(noMagic).magicValid],
      [true, false]);
    const badCrc = Buffer.from(footer).fill(0, 0, 1);
    assert.equal(xz.parseStreamFooter(badCrc).crcValid, false);
    assert.equal(xz.flagsSupported(Buffer.from([0x00, 0x24])), false);
  });
});

describe('variable-length integers', () => {
  // Bytes and value, worked out by hand: seven bits a byte, low bits first.
  const good = [
    [[0x00], 0],
    [[0x7f], 127],
    [[0x80, 0x01], 128],
    [[0xff, 0x7f], 16383],
    [[0xe5, 0x8e, 0x26], 624485],
    [[0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f], 2 ** 53 - 1],
  ];
  test('read and written', () => {
    for (const [bytes, value] of good) {
      const buffer = Buffer.from(bytes);
      assert.deepEqual(xz.readVli(buffer, 0, buffer.length), [value, bytes.length]);
      const written = [];
      xz.writeVli(written, value);
      assert.deepEqual(written, bytes);
    }
  });

  test('the largest, 2^63 - 1 in nine bytes, exactly as a BigInt', () => {
    const bytes = Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f]);
    assert.deepEqual(xz.readVliBig(bytes, 0, bytes.length), [2n ** 63n - 1n, 9]);
    const written = [];
    xz.writeVli(written, 2n ** 63n - 1n);
    assert.deepEqual(written, [...bytes]);
  });

  test("liblzma's limits: at most nine bytes, no superfluous zero byte, not past the end", () => {
    const bad = [
      ['ten bytes', [0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01]],
      ['a superfluous zero byte', [0x80, 0x00]],
      ['runs past the end', [0x80, 0x80]],
      ['nothing', []],
    ];
    for (const [what, bytes] of bad) {
      const buffer = Buffer.from(bytes);
      assert.throws(() => xz.readVli(buffer, 0, buffer.length), { code: 'LZMA_DATA_ERROR' }, what);
    }
    // The end given is where the integer must stop, whatever follows in the buffer.
    assert.throws(() => xz.readVli(Buffer.from([0x80, 0x01]), 0, 1), { code: 'LZMA_DATA_ERROR' });
  });
});

describe('LZMA2', () => {
  test('dictionary sizes from the properties byte', () => {
    const sizes = [[0, 4096], [1, 6144], [2, 8192], [22, 8 * 2 ** 20], [23, 12 * 2 ** 20],
      [39, 3 * 2 ** 30], [40, 2 ** 32 - 1], [41, null]];
    for (const [byte, size] of sizes) assert.equal(xz.lzma2DictionarySize(byte), size, `${byte}`);
  });

  test('the chunk headers of blocks that xz writes end where their data ends', () => {
    const { bytes, blocks } = xzFile(['-T1']);
    assert.equal(blocks.length, 1);
    const [{ compressedOffset, headerSize, compressedSize }] = blocks;
    const start = compressedOffset + headerSize;
    const byteAt = (i) => (i < bytes.length ? bytes[i] : -1);
    const controls = new Set();
    let at = start;
    for (let size; (size = xz.lzma2ChunkSize(byteAt, at)) !== 1; at += size) {
      assert.ok(size > 1);
      controls.add(bytes[at] >= 0x80 ? 'lzma' : 'uncompressed');
    }
    assert.equal(at + 1 - start, compressedSize);
    assert.deepEqual([...controls].sort(), ['lzma', 'uncompressed']);
  });

  test('a chunk header not yet arrived, and a byte that is no chunk header', () => {
    const of = (bytes) => xz.lzma2ChunkSize((i) => (i < bytes.length ? bytes[i] : -1), 0);
    assert.equal(of([]), 0);
    assert.equal(of([0x01, 0x00]), 0);
    assert.equal(of([0x01, 0x00, 0x04]), 3 + 5);
    assert.equal(of([0xe0, 0x00, 0x00, 0x00]), 0);
    // New properties: a sixth header byte.
    assert.equal(of([0xe0, 0x00, 0x00, 0x00, 0x09]), 6 + 10);
    assert.equal(of([0x80, 0x00, 0x00, 0x01, 0x00]), 5 + 257);
    assert.equal(of([0x03]), -1);
    assert.equal(of([0x7f]), -1);
  });
});

describe('block header', () => {
  test("as xz writes a block's header without sizes", () => {
    const { bytes, blocks } = xzFile(['-T1', '-6']);
    const header = bytes.subarray(xz.kStreamHeaderSize,
      xz.kStreamHeaderSize + blocks[0].headerSize);
    // Preset 6 has an 8 MiB dictionary, properties byte 22.
    assert.deepEqual(xz.writeBlockHeader([{ id: xz.kFilterLzma2, properties: Buffer.from([22]) }]),
      header);
  });

  test('a chain that does not fit in the largest header is not written', () => {
    const filter = { id: xz.kFilterDelta, properties: Buffer.alloc(xz.kBlockHeaderSizeMax) };
    assert.equal(xz.writeBlockHeader([filter]), null);
  });
});

// liblzma's own verdict on every cut of a forged index, after blocks that decode well: corrupt
// once the byte that shows the fault is there, cut short before it.
describe('IndexCheck refuses an index at the byte liblzma refuses it', () => {
  const kelvarin = require('..');
  const forge = require('./helpers/forge');
  const fx = require('./helpers/xz-fixtures');
  const { sampleText } = require('./helpers/samples');
  const file = fx.xz(['-T2', '--block-size=4KiB'], sampleText(65536));
  const [stream] = forge.parse(file);
  const own = stream.blocks.map((b) => ({
    unpaddedSize: b.header.length + b.data.length + b.check.length,
    uncompressedSize: b.uncompressedSize,
  }));
  const moved = (i, field, by) => own.map((r, j) => {
    if (j === i) return { ...r, [field]: r[field] + by };
    if (j === i + 1) return { ...r, [field]: r[field] - by };
    return r;
  });
  const withCrc = (records, flip) => {
    const index = fx.index(records);
    index[index.length - 1 - flip] ^= 0x01;
    return index;
  };
  const lastPaddingSet = () => {
    const index = fx.index(own);
    const body = index.subarray(0, index.length - 4);
    body[body.length - 1] = 0x01;
    index.writeUInt32LE(fx.crc32(body), index.length - 4);
    return index;
  };
  const cases = {
    'the blocks\' own records': fx.index(own),
    'two records trading unpadded sizes': fx.index(moved(5, 'unpaddedSize', 8)),
    'the last two records trading decoded sizes': fx.index(moved(14, 'uncompressedSize', 1)),
    'one record too few': fx.index(own.slice(0, -1)),
    'a decoded size past the blocks\' total': fx.index(own.map((r, i) => (i === 2
      ? { ...r, uncompressedSize: r.uncompressedSize + 100000 } : r))),
    'an unpadded size below the smallest': fx.index(own.map((r, i) => (i === 3
      ? { ...r, unpaddedSize: 4 } : r))),
    'a wrong first byte of the CRC32': withCrc(own, 3),
    'a wrong last byte of the CRC32': withCrc(own, 0),
    'a padding byte that is not zero': lastPaddingSet(),
  };
  const blocksEnd = file.length - 12 - (file.readUInt32LE(file.length - 8) + 1) * 4;
  for (const [name, index] of Object.entries(cases)) {
    test(name, () => {
      const whole = Buffer.concat([file.subarray(0, blocksEnd), index,
        fx.streamFooter(fx.CHECK.crc64, index.length)]);
      for (let cut = 1; cut <= index.length; cut++) {
        let liblzma;
        try {
          kelvarin.unxzSync(whole.subarray(0, blocksEnd + cut));
          liblzma = 'done';
        } catch (error) {
          liblzma = error.code;
        }
        const verdict = new xz.IndexCheck(own).push(index.subarray(0, cut));
        assert.equal(verdict === 'error' ? 'LZMA_DATA_ERROR' : 'LZMA_BUF_ERROR', liblzma,
          `cut after ${cut} of ${index.length} bytes`);
      }
    });
  }
});
