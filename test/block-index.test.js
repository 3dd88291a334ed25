// The block index: the stream and block records of readIndex, readIndexFd and readIndexFile on
// files made with xz (each block cut out and decoded on its own to prove its offsets and sizes),
// forged indexes that must be refused, and parseBlockHeader against liblzma's own verdicts.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../lib/binding');
const { unxzSync } = require('../lib');
const { listStreams } = require('../lib/api/list-streams');
const { readIndex, readIndexFd, readIndexFile, parseBlockHeader, checkSize } =
  require('../lib/blocks/block-index');
const { BlockHeaderReader } = require('../lib/blocks/block-header');
const fx = require('./helpers/xz-fixtures');
const { xz } = fx;
const { sampleText } = require('./helpers/samples');
const { writeLargeIndex } = require('./helpers/large-index');
const { runMeasured } = require('./helpers/peak-rss');

const zeros = (n) => Buffer.alloc(n);

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-block-index-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The three readers on the same bytes, which must agree.
async function readAll(bytes) {
  const file = path.join(dir, 'read.xz');
  fs.writeFileSync(file, bytes);
  const fd = fs.openSync(file, 'r');
  let fromFd;
  try {
    fromFd = readIndexFd(fd);
  } finally {
    fs.closeSync(fd);
  }
  const handle = await fs.promises.open(file);
  let fromHandle;
  try {
    fromHandle = await readIndexFile(handle);
  } finally {
    await handle.close();
  }
  const fromBytes = readIndex(bytes);
  assert.deepEqual(fromFd, fromBytes);
  assert.deepEqual(fromHandle, fromBytes);
  return fromBytes;
}

// Each reader's refusal of `bytes`.
async function assertRefused(bytes, expected) {
  assert.throws(() => readIndex(bytes), expected);
  const file = path.join(dir, 'refused.xz');
  fs.writeFileSync(file, bytes);
  const fd = fs.openSync(file, 'r');
  try {
    assert.throws(() => readIndexFd(fd), expected);
  } finally {
    fs.closeSync(fd);
  }
  const handle = await fs.promises.open(file);
  try {
    await assert.rejects(readIndexFile(handle), expected);
  } finally {
    await handle.close();
  }
}

// A stream of its own around one block: the block's stream header, the block's bytes, and an
// index and footer made for it alone. If the records are right, it decodes to the block's data.
function oneBlockStream(bytes, stream, block) {
  const { compressedOffset, totalSize, unpaddedSize, uncompressedSize } = block;
  const blockBytes = bytes.subarray(compressedOffset, compressedOffset + totalSize);
  const idx = fx.index([{ unpaddedSize, uncompressedSize }]);
  return Buffer.concat([stream.header, blockBytes, idx, fx.streamFooter(stream.check, idx.length)]);
}

// Decodes every block on its own and compares it with its slice of `input`.
function assertBlocksDecode(bytes, index, input) {
  for (const block of index.blocks) {
    const stream = index.streams[block.stream - 1];
    const data = unxzSync(oneBlockStream(bytes, stream, block));
    const start = block.uncompressedOffset;
    const expected = input.subarray(start, start + block.uncompressedSize);
    assert.ok(data.equals(expected), `block ${block.number}`);
  }
}

// The block lines of `xz --robot -lv` as the records readIndex gives (unpadded size aside).
function xzBlocks(bytes) {
  const file = path.join(dir, 'robot.xz');
  fs.writeFileSync(file, bytes);
  return execFileSync('xz', ['--robot', '-lv', file], { encoding: 'utf8' }).split('\n')
    .filter((line) => line.startsWith('block\t')).map((line) => {
      const f = line.split('\t').map(Number);
      return { stream: f[1], numberInStream: f[2], number: f[3], compressedOffset: f[4],
        uncompressedOffset: f[5], totalSize: f[6], uncompressedSize: f[7] };
    });
}

describe('records', () => {
  const text = sampleText(100 * 1024, 3);

  test('one block: the stream and its block, where the file has them', async () => {
    const bytes = xz(['-C', 'crc64'], text);
    const index = await readAll(bytes);
    const { backwardSize } = fx.readFooter(bytes);
    const totalSize = bytes.length - 2 * 12 - backwardSize;
    assert.equal(index.streams.length, 1);
    const { header, flags, ...stream } = index.streams[0];
    assert.deepEqual(stream, {
      number: 1, compressedOffset: 0, compressedSize: bytes.length, uncompressedOffset: 0,
      uncompressedSize: text.length, check: 4, checkName: 'CRC64', padding: 0, blockCount: 1,
      blocksSize: totalSize, indexSize: backwardSize,
    });
    assert.deepEqual(header, bytes.subarray(0, 12));
    assert.deepEqual(flags, bytes.subarray(6, 8));
    assert.deepEqual(flags, bytes.subarray(-4, -2), 'the footer repeats them');
    const [block] = index.blocks;
    assert.deepEqual({ ...block, unpaddedSize: undefined }, {
      number: 1, numberInStream: 1, stream: 1, compressedOffset: 12, unpaddedSize: undefined,
      totalSize, uncompressedOffset: 0, uncompressedSize: text.length,
    });
    assert.ok(block.unpaddedSize > totalSize - 4 && block.unpaddedSize <= totalSize);
    assertBlocksDecode(bytes, index, text);
    assert.deepEqual(
      [index.streamCount, index.blockCount, index.compressedSize, index.uncompressedSize,
        index.padding, index.checks, index.checkNames],
      [1, 1, bytes.length, text.length, 0, [4], ['CRC64']],
    );
  });

  const manyBlocks = [
    ['one thread, --block-size=10000', ['--block-size=10000', '-C', 'crc32'], 10000],
    ['two threads, --block-size=16KiB', ['-T2', '--block-size=16KiB', '-C', 'sha256'], 16384],
  ];
  for (const [name, args, blockSize] of manyBlocks) {
    test(`many blocks (${name}): each decodes on its own to its slice of the input`, async () => {
      const bytes = xz(args, text);
      const index = await readAll(bytes);
      assert.equal(index.blockCount, Math.ceil(text.length / blockSize));
      index.blocks.forEach((block, i) => {
        assert.equal(block.uncompressedOffset, i * blockSize);
        assert.equal(block.uncompressedSize, Math.min(blockSize, text.length - i * blockSize));
        const next = index.blocks[i + 1];
        if (next) assert.equal(next.compressedOffset, block.compressedOffset + block.totalSize);
      });
      assert.deepEqual(index.blocks.map(({ unpaddedSize, ...rest }) => rest), xzBlocks(bytes));
      assertBlocksDecode(bytes, index, text);
    });
  }

  test('several streams with padding: offsets agree with the concatenation', async () => {
    const pieces = [
      { input: text.subarray(0, 3000), args: ['-C', 'crc32'] },
      { pad: 8 },
      { input: text.subarray(3000, 60000), args: ['--block-size=20000', '-C', 'sha256'] },
      { pad: 4 },
      { input: Buffer.alloc(0), args: ['-C', 'none'] },
      { input: text.subarray(60000), args: ['-T2', '--block-size=12KiB'] },
      { pad: 4096 + 12 },
    ].map((piece) => ({ ...piece, bytes: piece.pad ? zeros(piece.pad) : xz(piece.args, piece.input) }));
    const bytes = Buffer.concat(pieces.map((piece) => piece.bytes));
    const index = await readAll(bytes);

    // Where each stream starts and what follows it, from the pieces themselves.
    const expected = [];
    let offset = 0;
    let uncompressedOffset = 0;
    for (const piece of pieces) {
      if (piece.pad) {
        expected[expected.length - 1].padding += piece.pad;
      } else {
        expected.push({ compressedOffset: offset, compressedSize: piece.bytes.length,
          uncompressedOffset, uncompressedSize: piece.input.length, padding: 0 });
        uncompressedOffset += piece.input.length;
      }
      offset += piece.bytes.length;
    }
    assert.deepEqual(index.streams.map((s) => ({ compressedOffset: s.compressedOffset,
      compressedSize: s.compressedSize, uncompressedOffset: s.uncompressedOffset,
      uncompressedSize: s.uncompressedSize, padding: s.padding })), expected);
    assert.deepEqual(index.streams.map((s) => s.checkName), ['CRC32', 'SHA-256', 'None', 'CRC64']);
    for (const stream of index.streams) {
      const start = stream.compressedOffset;
      assert.deepEqual(stream.header, bytes.subarray(start, start + 12));
      const first = index.blocks.find((block) => block.stream === stream.number);
      if (first) assert.equal(first.compressedOffset, stream.compressedOffset + 12);
    }
    assert.equal(index.padding, 8 + 4 + 4096 + 12);
    assert.equal(index.uncompressedSize, text.length);
    assert.deepEqual(index.blocks.map((b) => b.number), index.blocks.map((_, i) => i + 1));
    assert.deepEqual(index.blocks.map(({ unpaddedSize, ...rest }) => rest), xzBlocks(bytes));
    assertBlocksDecode(bytes, index, text);

    // listStreams reports the same streams, without the block records.
    const list = listStreams(bytes);
    assert.equal(list.blocks, undefined);
    assert.deepEqual(list.streams, index.streams.map(({ header, flags, ...rest }) => rest));
  });

  test('an empty file of one empty stream', async () => {
    const index = await readAll(fx.emptyStream(fx.CHECK.crc32));
    assert.deepEqual([index.streamCount, index.blockCount, index.blocks, index.uncompressedSize],
      [1, 0, [], 0]);
  });

  test('arguments that are not bytes or a FileHandle', async () => {
    const invalid = { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' };
    for (const value of [undefined, 'abc', [1, 2], new ArrayBuffer(24)]) {
      assert.throws(() => readIndex(value), invalid);
      assert.throws(() => parseBlockHeader(value), invalid);
      await assert.rejects(readIndexFile(value), invalid);
    }
  });
});

// A stream with the given index records (or index bytes) and as many zero bytes in place of
// its blocks as the records say, so that the sizes add up; the readers never look at blocks.
// `backwardSize` defaults to the index's own length.
function forged({
  check = fx.CHECK.crc32,
  headerCheck = check,
  records = [],
  idx = fx.index(records),
  backwardSize = idx.length,
  blocksSize = records.reduce((sum, r) => sum + Math.ceil(Number(r.unpaddedSize) / 4) * 4, 0),
} = {}) {
  return Buffer.concat([fx.streamHeader(headerCheck), zeros(blocksSize), idx,
    fx.streamFooter(check, backwardSize)]);
}

// Index bytes from raw fields: the fields, zero padding to four, and the CRC32 (right unless
// `crc` is given).
function rawIndex(fields, crc) {
  let body = Buffer.concat([Buffer.from([0x00]), ...fields]);
  body = Buffer.concat([body, zeros((4 - (body.length % 4)) % 4)]);
  const field = Buffer.alloc(4);
  field.writeUInt32LE(crc === undefined ? fx.crc32(body) : crc);
  return Buffer.concat([body, field]);
}

describe('forged and damaged files', () => {
  const record = { unpaddedSize: 21, uncompressedSize: 100 };
  const corrupt = { code: 'LZMA_DATA_ERROR', message: 'Compressed data is corrupt' };
  const cases = [
    ['the index CRC32 wrong', () => fx.flip(forged({ records: [record] }), -13), corrupt],
    // liblzma alone accepts this one: it reads the index up to its end and no further.
    ['records that end before the backward size', () => {
      const idx = Buffer.concat([fx.index([record]), zeros(4)]);
      const bytes = forged({ records: [record], idx });
      assert.doesNotThrow(() => native.parseFileIndex(bytes));
      return bytes;
    }, corrupt],
    ['records that run past the backward size', () => {
      const idx = fx.index([record, record]);
      return forged({ records: [record, record], idx, backwardSize: idx.length - 4 });
    }, corrupt],
    ['an index claiming more blocks than fit', () => forged({ idx: rawIndex([fx.vli(1000)]) }),
      corrupt],
    ['an index claiming 2^40 blocks', () => forged({ idx: rawIndex([fx.vli(2 ** 40)]) }), corrupt],
    ['an uncompressed size past 2^53', () =>
      forged({ records: [{ unpaddedSize: 21, uncompressedSize: 2n ** 53n + 2n }] }), corrupt],
    ['uncompressed offsets past 2^53', () => {
      const half = { unpaddedSize: 21, uncompressedSize: 2 ** 52 };
      return forged({ records: [half, half] });
    }, corrupt],
    ['an unpadded size past 2^53', () =>
      forged({ records: [{ unpaddedSize: 2n ** 53n + 4n, uncompressedSize: 1 }], blocksSize: 0 }),
    corrupt],
    ['an unpadded size below five', () =>
      forged({ records: [{ unpaddedSize: 4, uncompressedSize: 1 }] }), corrupt],
    ['a size with a superfluous zero byte', () =>
      forged({ idx: rawIndex([fx.vli(1), Buffer.from([0x95, 0x00]), fx.vli(100)]), blocksSize: 24 }),
    corrupt],
    ['a non-zero byte in the index padding', () => {
      // Two one-byte records leave the index two bytes of padding before its CRC32.
      const idx = fx.index([record, record]);
      idx[idx.length - 5] = 0x01;
      idx.writeUInt32LE(fx.crc32(idx.subarray(0, idx.length - 4)), idx.length - 4);
      return forged({ records: [record, record], idx });
    }, corrupt],
    ['header and footer with different checks', () =>
      forged({ records: [record], check: fx.CHECK.crc64, headerCheck: fx.CHECK.crc32 }), corrupt],
    ['blocks that would start before the file', () =>
      forged({ records: [record], blocksSize: 0 }), corrupt],
    ['padding before the first stream', () => Buffer.concat([zeros(4), forged()]),
      { code: 'LZMA_FORMAT_ERROR', message: 'File format not recognized' }],
    ['an empty file', () => zeros(0), { code: 'LZMA_FORMAT_ERROR', message: 'File is empty' }],
    ['a file shorter than a header and a footer', () => forged().subarray(0, 23),
      { code: 'LZMA_FORMAT_ERROR', message: 'Too small to be a valid .xz file' }],
  ];
  for (const [name, make, expected] of cases) {
    test(`refused: ${name}`, async () => {
      await assertRefused(make(), expected);
    });
  }

  test('the lenient stream list still lists an uncompressed size past 2^53, rounded', () => {
    const bytes = forged({ records: [{ unpaddedSize: 21, uncompressedSize: 2n ** 53n + 2n }] });
    assert.equal(listStreams(bytes).uncompressedSize, 2 ** 53 + 2);
  });

  test('a good forged stream is read: the refusals above are the forgeries\' doing', async () => {
    const records = [record, { unpaddedSize: 1000, uncompressedSize: 0 }];
    const index = await readAll(forged({ records }));
    assert.deepEqual(
      index.blocks.map((b) => [b.compressedOffset, b.totalSize, b.uncompressedOffset]),
      [[12, 24, 0], [36, 1000, 100]]);
  });
});

describe('large indexes', () => {
  const MiB = 1024 * 1024;

  test('tens of millions of records: read from typed arrays, in a few hundred MB', () => {
    const count = 20_000_000;
    const file = path.join(dir, 'records.xz');
    const size = writeLargeIndex(file, { count, unpaddedSize: 8, uncompressedSize: 100 });
    try {
      // The child reads the index and looks at its first, middle and last records.
      const script = `
        const fs = require('node:fs');
        const { readIndexFd } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'blocks', 'block-index'))});
        const fd = fs.openSync(${JSON.stringify(file)}, 'r');
        const index = readIndexFd(fd);
        const t = index.table;
        process.stdout.write(JSON.stringify({
          blockCount: index.blockCount, size: index.uncompressedSize,
          picks: [0, ${count / 2}, ${count - 1}].map((i) => t.record(i)),
          find: t.findEndAfter(${count * 50}),
        }));`;
      const run = runMeasured(['-e', script]);
      assert.equal(run.status, 0, run.stderr);
      const got = JSON.parse(run.stdout);
      assert.equal(got.blockCount, count);
      assert.equal(got.size, count * 100);
      const record = (i) => ({ number: i + 1, numberInStream: i + 1, stream: 1,
        compressedOffset: 12 + 8 * i, unpaddedSize: 8, totalSize: 8,
        uncompressedOffset: 100 * i, uncompressedSize: 100 });
      assert.deepEqual(got.picks, [record(0), record(count / 2), record(count - 1)]);
      assert.equal(got.find, count / 2);
      assert.equal(fs.statSync(file).size, size);
      // Sixteen bytes a record, the index itself, and liblzma's check of it before that; the
      // records as objects took more than 4 GB.
      assert.ok(run.peak < 800 * MiB, `peak RSS ${run.peak / MiB} MiB`);
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  test('decoded sizes from 2^53 up: refused for block records, read as BigInts when asked', () => {
    const file = path.join(dir, 'huge.xz');
    const big = 2n ** 60n + 1n;
    writeLargeIndex(file, { count: 3, uncompressedSize: big });
    const fd = fs.openSync(file, 'r');
    try {
      assert.throws(() => readIndexFd(fd), { code: 'LZMA_DATA_ERROR' });
      const index = readIndexFd(fd, { bigint: true });
      assert.equal(index.uncompressedSize, 3n * big);
      assert.deepEqual(index.blocks.map((b) => [b.uncompressedOffset, b.uncompressedSize]),
        [[0n, big], [big, big], [2n * big, big]]);
      assert.equal(index.streams[0].uncompressedSize, 3n * big);
    } finally {
      fs.closeSync(fd);
    }
    // Below 2^53, the figures stay numbers even when asked for BigInts.
    writeLargeIndex(file, { count: 2, uncompressedSize: 2 ** 51 });
    const small = fs.openSync(file, 'r');
    try {
      assert.equal(readIndexFd(small, { bigint: true }).uncompressedSize, 2 ** 52);
    } finally {
      fs.closeSync(small);
    }
  });

  test('streams whose decoded sizes add up past 2^63 - 1 are refused, as liblzma refuses to join them', () => {
    const stream = (uncompressedSize) => forged({ records: [{ unpaddedSize: 21, uncompressedSize }] });
    const half = 2n ** 62n;
    const files = { past: [stream(half), stream(half)], fits: [stream(half), stream(half - 1n)] };
    const corrupt = { code: 'LZMA_DATA_ERROR' };
    for (const [name, streams] of Object.entries(files)) {
      const bytes = Buffer.concat(streams);
      const file = path.join(dir, `${name}.xz`);
      fs.writeFileSync(file, bytes);
      const fd = fs.openSync(file, 'r');
      try {
        if (name === 'past') {
          assert.throws(() => listStreams(bytes), corrupt);
          assert.throws(() => readIndexFd(fd, { bigint: true }), corrupt);
        } else {
          assert.equal(listStreams(bytes).streamCount, 2);
          assert.equal(readIndexFd(fd, { bigint: true }).uncompressedSize, 2n ** 63n - 1n);
        }
      } finally {
        fs.closeSync(fd);
      }
    }
  });
});

// A block header from its fields: the size byte, `body` (flags and the fields after them), zero
// padding to `size` bytes less the CRC32, and the CRC32 (right unless `crc` is given).
function blockHeader(body, { size, crc } = {}) {
  const headerSize = size ?? Math.ceil((body.length + 1 + 4) / 4) * 4;
  const bytes = zeros(headerSize);
  bytes[0] = headerSize / 4 - 1;
  Buffer.from(body).copy(bytes, 1);
  bytes.writeUInt32LE(crc ?? fx.crc32(bytes.subarray(0, headerSize - 4)), headerSize - 4);
  return bytes;
}

describe('parseBlockHeader', () => {
  const text = sampleText(150 * 1024, 5);

  const real = [
    ['two threads: both sizes in the header', ['-T2', '--block-size=64KiB'], 'cu', [0x21]],
    ['one thread: no sizes', ['-C', 'crc32'], '--', [0x21]],
    ['a delta filter before LZMA2', ['--delta=dist=2', '--lzma2=preset=1'], '--', [0x03, 0x21]],
    ['a BCJ filter with a start offset', ['--x86=start=64', '--lzma2=preset=1'], '--', [0x04, 0x21]],
  ];
  for (const [name, args, flags, ids] of real) {
    test(`${name}: the fields of every block header, as liblzma reads them`, () => {
      const bytes = xz(args, text);
      const index = readIndex(bytes);
      const reader = new BlockHeaderReader();
      for (const block of index.blocks) {
        const stream = index.streams[block.stream - 1];
        const { check } = stream;
        const header = parseBlockHeader(bytes.subarray(block.compressedOffset));
        assert.equal(reader.verdict(stream.header, bytes.subarray(block.compressedOffset)),
          native.LZMA_OK);
        const present = (header.compressedSize === null ? '-' : 'c') +
          (header.uncompressedSize === null ? '-' : 'u');
        assert.equal(present, flags);
        if (flags === 'cu') {
          const compressedSize = block.unpaddedSize - header.headerSize - checkSize(check);
          assert.equal(header.compressedSize, compressedSize);
          assert.equal(header.uncompressedSize, block.uncompressedSize);
        }
        assert.deepEqual(header.filters.map((f) => f.id), ids);
        // Every properties field is where its size says: the header's own length adds up.
        const used = header.filters.reduce((sum, f) => sum + f.properties.length, 0);
        assert.ok(used <= header.headerSize - 6);
        assert.equal(header.filters.at(-1).propertiesSize, 1, 'the LZMA2 dictionary byte');
      }
    });
  }

  const lzma2 = [0x21, 0x01, 0x08];
  // Each forged header with parseBlockHeader's code and liblzma's status for it (check CRC32).
  // They agree except where a size past 2^53 is refused here and is legal for liblzma.
  const DATA = 'LZMA_DATA_ERROR';
  const OPTIONS = 'LZMA_OPTIONS_ERROR';
  const cases = [
    ['a damaged CRC32', blockHeader([0x00, ...lzma2], { crc: 0x12345678 }), DATA, DATA],
    ['a zero first byte (an index indicator)', zeros(12), DATA, DATA],
    ['bytes shorter than the header size', blockHeader([0x00, ...lzma2]).subarray(0, 10), DATA, DATA],
    ['a reserved flag bit', blockHeader([0x04, ...lzma2]), OPTIONS, OPTIONS],
    ['a non-zero byte in the header padding', blockHeader([0x00, ...lzma2, 0x00, 0x07]), OPTIONS,
      OPTIONS],
    ['a compressed size of zero', blockHeader([0x40, 0x00, ...lzma2]), DATA, DATA],
    ['a filter id in the reserved range', blockHeader([0x00, ...fx.vli(2n ** 62n), 0x00]), DATA,
      DATA],
    ['properties longer than the header', blockHeader([0x00, 0x21, 0x09, 0x08]), DATA, DATA],
    ['a size that runs past the header', blockHeader([0x80, 0xff, 0xff, 0xff], { size: 8 }), DATA,
      DATA],
    ['an uncompressed size past 2^53', blockHeader([0x80, ...fx.vli(2n ** 53n + 1n), ...lzma2]), DATA,
      'LZMA_OK'],
    // An id past 2^53 is read exactly: one that is not reserved is only unknown, unless its
    // properties run past the header first.
    ['a filter id past 2^53', blockHeader([0x00, ...fx.vli(2n ** 53n + 3n), 0x00]), OPTIONS, OPTIONS],
    ['a filter id past 2^53 with properties past the header',
      blockHeader([0x00, ...fx.vli(2n ** 53n + 3n), 0x09]), DATA, DATA],
    ['a filter id just under the reserved range', blockHeader([0x00, ...fx.vli(2n ** 62n - 1n), 0x00]),
      OPTIONS, OPTIONS],
  ];
  for (const [name, bytes, code, status] of cases) {
    test(`refused: ${name}`, () => {
      assert.throws(() => parseBlockHeader(bytes), { code });
      const verdict = new BlockHeaderReader().verdict(fx.streamHeader(fx.CHECK.crc32), bytes);
      assert.equal(verdict, native[status]);
    });
  }

  test('a forged header of four filters and both sizes is read field by field', () => {
    // Flags 0xc3 (both sizes, four filters), the sizes, then delta with dist 1, x86 without
    // properties, ARM from 16, and LZMA2.
    const body = [0xc3, ...fx.vli(300), ...fx.vli(5000), 0x03, 0x01, 0x00, 0x04, 0x00,
      0x07, 0x04, 0x10, 0x00, 0x00, 0x00, ...lzma2];
    const header = parseBlockHeader(blockHeader(body));
    assert.deepEqual(header, {
      headerSize: 24, compressedSize: 300, uncompressedSize: 5000,
      filters: [
        { id: 0x03, propertiesSize: 1, properties: Buffer.from([0x00]) },
        { id: 0x04, propertiesSize: 0, properties: Buffer.alloc(0) },
        { id: 0x07, propertiesSize: 4, properties: Buffer.from([0x10, 0, 0, 0]) },
        { id: 0x21, propertiesSize: 1, properties: Buffer.from([0x08]) },
      ],
    });
  });
});
