// What BlockHeaderReader learns of a block header from liblzma's stream decoder: the memory a
// decoder of its chain needs (checked against the memory limit under which the file decodes),
// chains that no decoder can run, and figures that stay apart when one reader sees many chains.
// The listing tests compare every figure and text with xz's own.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const native = require('../lib/binding');
const { unxzSync } = require('../lib');
const { readIndex } = require('../lib/blocks/block-index');
const { BlockHeaderReader } = require('../lib/blocks/block-header');
const fx = require('./helpers/xz-fixtures');
const { sampleText } = require('./helpers/samples');

const kUint64Max = 2n ** 64n - 1n;
const streamHeader = fx.streamHeader(fx.CHECK.crc32);

const hex = (text) => Buffer.from(text.replaceAll(' ', ''), 'hex');

// The block header that xz writes for `args` in a file of one byte: without sizes, since xz on
// one thread writes the header before it knows them.
function xzBlockHeader(args) {
  const file = execFileSync('xz', ['-T1', ...args, '-c'], { input: 'x' });
  return file.subarray(12, 12 + (file[12] + 1) * 4);
}

// A copy of `header` with the bytes at `changes` ([offset, value] pairs) set, and its CRC32
// made right again.
function withBytes(header, changes) {
  const copy = Buffer.from(header);
  for (const [offset, value] of changes) copy[offset] = value;
  copy.writeUInt32LE(fx.crc32(copy.subarray(0, copy.length - 4)), copy.length - 4);
  return copy;
}

describe('BlockHeaderReader', () => {
  const text = sampleText(120 * 1024, 3);
  const files = [
    ['preset 0', ['-0']],
    ['delta before LZMA2 with a 1 MiB dictionary', ['--delta=dist=4', '--lzma2=dict=1MiB']],
    ['x86 before LZMA2 with a 96 KiB dictionary', ['--x86', '--lzma2=dict=96KiB']],
    ['blocks of two threads, both sizes in each header', ['-T2', '--block-size=40KiB']],
  ];
  for (const [name, args] of files) {
    test(`${name}: the memory figure is the smallest limit under which the file decodes`, () => {
      const bytes = execFileSync('xz', ['-c', ...args], { input: text });
      const index = readIndex(bytes);
      const reader = new BlockHeaderReader();
      const usages = index.blocks.map((block) => {
        const { header } = index.streams[block.stream - 1];
        const read = reader.read(header, bytes.subarray(block.compressedOffset));
        assert.equal(read.status, native.LZMA_OK);
        return read.memoryUsage;
      });
      const usage = usages.reduce((max, u) => (u > max ? u : max));
      assert.ok(usage > 0n && usage < kUint64Max);
      assert.deepEqual(unxzSync(bytes, { memlimit: usage }), text);
      assert.throws(() => unxzSync(bytes, { memlimit: usage - 1n }),
        { code: 'LZMA_MEMLIMIT_ERROR' });
    });
  }

  // Headers whose every filter liblzma reads but whose chain no decoder can run: the stream
  // decoder refuses them, and the xz tool lists them with a memory need of 2^64 - 1.
  // The headers are written out by hand: the size byte (a quarter of the size, less one), the
  // flags (the filter count less one, no sizes), each filter's id, size of properties and
  // properties, zero padding to a multiple of four, and the CRC32 of all of that.
  const unrunnable = [
    ['a delta filter alone', '02 00 03 01 ff 00 00 00 fb 85 f6 42', '--delta=dist=256'],
    ['LZMA2 twice', '02 01 21 01 0c 21 01 00 ad 8e a2 1a', '--lzma2=dict=256KiB --lzma2=dict=4KiB'],
    ['a BCJ filter after LZMA2', '02 01 21 01 01 07 00 00 63 5d 13 cd', '--lzma2=dict=6KiB --arm'],
  ];
  for (const [name, header, filterChain] of unrunnable) {
    test(`${name}: accepted, with no memory figure that a decoder could meet`, () => {
      const read = new BlockHeaderReader().read(streamHeader, hex(header));
      assert.equal(read.status, native.LZMA_OK);
      assert.equal(read.memoryUsage, kUint64Max);
      assert.equal(read.filterChain, filterChain);
    });
  }

  test('one reader keeps each chain\'s figure apart from the others\'', () => {
    // Every third dictionary byte, alone and after a delta filter, read twice by one reader,
    // against a fresh reader for each. The headers are xz's for a 4 KiB dictionary (and a
    // delta distance of one), with the dictionary byte (and the distance byte) changed.
    const alone = xzBlockHeader(['--lzma2=dict=4KiB']);
    const afterDelta = xzBlockHeader(['--delta=dist=1', '--lzma2=dict=4KiB']);
    assert.deepEqual(alone.subarray(0, 8), hex('02 00 21 01 00 00 00 00'));
    assert.deepEqual(afterDelta.subarray(0, 8), hex('02 01 03 01 00 21 01 00'));
    const headers = [];
    for (let dictByte = 0; dictByte <= 40; dictByte += 3) {
      headers.push(withBytes(alone, [[4, dictByte]]), withBytes(afterDelta, [[4, dictByte], [7, dictByte]]));
    }
    const shared = new BlockHeaderReader();
    const figures = (reader, header) => {
      const { memoryUsage, filterChain } = reader.read(streamHeader, header);
      return { memoryUsage, filterChain };
    };
    for (const header of [...headers, ...headers.slice().reverse()]) {
      assert.deepEqual(figures(shared, header), figures(new BlockHeaderReader(), header));
    }
    const distinct = new Set(headers.map((h) => figures(shared, h).memoryUsage));
    assert.equal(distinct.size, headers.length);
  });
});
