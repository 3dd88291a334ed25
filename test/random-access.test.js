// Random access with open(): read() and createReadStream() over files of one block, of many
// blocks and of several streams with padding, empty streams and an empty block, checked against
// slices of the original; corrupt blocks, files that are not .xz, close() and the arguments.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { inspect } = require('node:util');
const { Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const kelvarin = require('..');
const { BlockTable, readIndex, readIndexFile } = require('../lib/blocks/block-index');
const fixtures = require('./helpers/xz-fixtures');
const { writeLargeIndex } = require('./helpers/large-index');
const { runMeasured, rssBoundsHold } = require('./helpers/peak-rss');
const { noisyText: sample, makeRandom: prng } = require('./helpers/samples');
const { collect, drain } = require('./helpers/streams');

const { open } = kelvarin;
const SEED = 20240611;

// A stream of one empty block followed by the single block of `single` (a one-block stream with
// a CRC32 check): the empty block's LZMA2 data is only the end marker.
function withEmptyBlockFirst(single) {
  const { blocks } = readIndex(single);
  const header = Buffer.from([0x02, 0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00]);
  const empty = Buffer.concat([
    header, Buffer.alloc(4), Buffer.from([0x00, 0x00, 0x00, 0x00]), Buffer.alloc(4),
  ]);
  empty.writeUInt32LE(fixtures.crc32(header), 8);
  const block = single.subarray(12, 12 + blocks[0].totalSize);
  const idx = fixtures.index([
    { unpaddedSize: 13 + 4, uncompressedSize: 0 },
    { unpaddedSize: blocks[0].unpaddedSize, uncompressedSize: blocks[0].uncompressedSize },
  ]);
  return Buffer.concat([
    fixtures.streamHeader(fixtures.CHECK.crc32), empty, block, idx,
    fixtures.streamFooter(fixtures.CHECK.crc32, idx.length),
  ]);
}

let dir;
const files = {};

function put(name, xz, data) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, xz);
  files[name] = { file, xz, data };
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-random-access-'));
  const data = sample(600000);
  put('one-block', fixtures.xzCompress(data, ['-6']), data);
  // A block larger than the decoder's scratch windows, whose dropped parts take several steps.
  const big = sample(2600000, 3);
  put('one-big-block', fixtures.xzCompress(big, ['-1']), big);
  put('many-blocks', fixtures.xzCompress(data, ['-6', '-T2', '--block-size=50000']), data);
  // Several streams: many blocks, padding, an empty stream, padding, a stream whose first
  // block is empty, and padding at the end.
  const tail = sample(70000, 7);
  const nothing = fixtures.xzCompress(Buffer.alloc(0));
  put('streams', Buffer.concat([
    fixtures.xzCompress(data.subarray(0, 230000), ['-T2', '--block-size=40000']), Buffer.alloc(8),
    nothing, Buffer.alloc(4),
    withEmptyBlockFirst(fixtures.xzCompress(tail, ['-C', 'crc32'])), Buffer.alloc(12),
  ]), Buffer.concat([data.subarray(0, 230000), tail]));
  put('empty', Buffer.concat([nothing, Buffer.alloc(4), nothing]), Buffer.alloc(0));
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The ranges [position, length] to read: the edges that matter, then random ones.
function ranges(file, size, count, random) {
  const list = [[0, 0], [0, size], [0, size + 10], [size, 5], [size + 100, 5], [size - 1, 1]];
  for (const block of readIndex(file).blocks) {
    const edge = block.uncompressedOffset;
    if (edge > 0) list.push([edge - 1, 2], [edge - 300, 600], [edge, block.uncompressedSize]);
  }
  for (let i = 0; i < count; i++) {
    const position = Math.floor(random() * (size + 1000));
    list.push([position, Math.floor(random() * 150000)]);
  }
  return list.filter(([position]) => position >= 0);
}

// What threads:1 gives for `xz` through a stream: the bytes decoded before the error, and the
// error (null for none).
async function sequential(xz) {
  const unxz = kelvarin.createUnxz();
  const drained = drain(unxz);
  unxz.end(xz);
  const { output, error } = await drained;
  return { prefix: output, error };
}

describe('read', () => {
  for (const name of ['one-block', 'one-big-block', 'many-blocks', 'streams', 'empty']) {
    for (const threads of [1, 3]) {
      test(`${name}, threads ${threads}: ranges give the slices of the original (seed ${SEED})`, async () => {
        const { file, xz, data } = files[name];
        const f = await open(file, { threads });
        try {
          assert.equal(f.size, data.length);
          assert.deepEqual(f.blocks, readIndex(xz).blocks);
          assert.equal(f.streams.length, readIndex(xz).streamCount);
          const random = prng(SEED + threads);
          for (const [position, length] of ranges(xz, data.length, 25, random)) {
            const buffer = Buffer.alloc(length + 7, 0xee);
            const { bytesRead, buffer: same } = await f.read(buffer, 3, length, position);
            const expected = data.subarray(position, position + length);
            assert.equal(same, buffer);
            assert.equal(bytesRead, expected.length, `[${position}, +${length}]`);
            assert.ok(buffer.subarray(3, 3 + bytesRead).equals(expected), `[${position}, +${length}]`);
            assert.ok(buffer.subarray(3 + bytesRead).every((b) => b === 0xee));
          }
        } finally {
          await f.close();
        }
      });
    }
  }

  test('takes FileHandle.read\'s other forms, typed arrays, BigInt and current positions', async () => {
    const { file, data } = files['many-blocks'];
    const f = await open(file);
    try {
      const a = Buffer.alloc(100);
      assert.equal((await f.read(a, { offset: 10, length: 50, position: 49990 })).bytesRead, 50);
      assert.ok(a.subarray(10, 60).equals(data.subarray(49990, 50040)));
      const b = await f.read({ buffer: Buffer.alloc(64), position: 100000n });
      assert.ok(b.buffer.equals(data.subarray(100000, 100064)));
      const words = new Uint32Array(4);
      await f.read(words, 0, 16, 7);
      assert.ok(Buffer.from(words.buffer).equals(data.subarray(7, 23)));
      // Without a position, reads go on from where the last such read ended.
      const first = await f.read();
      assert.equal(first.buffer.length, 16384);
      const second = await f.read(Buffer.alloc(1000), 0, 1000, null);
      assert.ok(Buffer.concat([first.buffer, second.buffer]).equals(data.subarray(0, 17384)));
    } finally {
      await f.close();
    }
  });

  test('memory that the caller detaches during a read is left alone', async () => {
    const { file, data } = files['many-blocks'];
    const f = await open(file, { threads: 2 });
    try {
      const memory = new ArrayBuffer(200000);
      const reading = f.read(new Uint8Array(memory), 0, 200000, 1000);
      const moved = structuredClone(memory, { transfer: [memory] });
      assert.equal(memory.byteLength, 0);
      assert.equal((await reading).bytesRead, 200000);
      assert.ok(new Uint8Array(moved).every((b) => b === 0));
      // The file still reads as before.
      const { buffer } = await f.read(Buffer.alloc(10), 0, 10, 1000);
      assert.ok(buffer.equals(data.subarray(1000, 1010)));
    } finally {
      await f.close();
    }
  });

  test('a memlimit below what the blocks need fails them as unxz does', async () => {
    const { file, xz } = files['many-blocks'];
    const expected = (() => {
      try {
        kelvarin.unxzSync(xz, { memlimit: 1024 });
      } catch (error) {
        return error;
      }
    })();
    const f = await open(file, { memlimit: 1024 });
    await assert.rejects(f.read(Buffer.alloc(10), 0, 10, 0), { code: expected.code, message: expected.message });
    await f.close();
  });
});

describe('createReadStream', () => {
  for (const name of ['one-block', 'one-big-block', 'many-blocks', 'streams', 'empty']) {
    test(`${name}: ranges give the slices of the original`, async () => {
      const { file, data } = files[name];
      const size = data.length;
      const random = prng(SEED);
      const cases = [{}, { start: 0 }, { end: size - 1 }, { start: size }, { start: size + 5 },
        { start: 0, end: 0 }, { start: 49999, end: 50000 }, { start: Math.min(229990, size), end: size + 100 }];
      for (let i = 0; i < 4; i++) {
        const start = Math.floor(random() * size);
        cases.push({ start, end: start + Math.floor(random() * 200000) });
      }
      for (const threads of [1, 4]) {
        const f = await open(file, { threads });
        try {
          for (const range of cases.filter(({ end }) => end === undefined || end >= 0)) {
            const expected = data.subarray(range.start ?? 0, (range.end ?? Infinity) + 1);
            const decoded = await collect(f.createReadStream(range));
            assert.ok(decoded.equals(expected), JSON.stringify(range));
          }
        } finally {
          await f.close();
        }
      }
    });
  }

  // A FileHandle that counts the reads that start at a block.
  async function countingHandle({ file, xz }) {
    const starts = new Set(readIndex(xz).blocks.map((block) => block.compressedOffset));
    const handle = await fsp.open(file);
    const counted = { reads: 0 };
    counted.stat = () => handle.stat();
    counted.read = (buffer, offset, length, position) => {
      if (starts.has(position)) counted.reads++;
      return handle.read(buffer, offset, length, position);
    };
    counted.close = () => handle.close();
    return counted;
  }

  const settle = () => new Promise((resolve) => setTimeout(resolve, 200));

  test('decodes no more than `threads` blocks ahead of a consumer that does not read', async () => {
    const handle = await countingHandle(files['many-blocks']);
    const f = await open(handle, { threads: 3 });
    const stream = f.createReadStream();
    await settle();
    assert.equal(handle.reads, 0, 'nothing is read before the consumer asks');
    const first = await new Promise((resolve) => stream.once('readable', () => resolve(stream.read())));
    assert.ok(first.length > 0);
    await settle();
    const ahead = handle.reads;
    // The blocks pushed so far (all of 50000 bytes) and at most `threads` more.
    const pushed = Math.ceil((first.length + stream.readableLength) / 50000);
    assert.ok(ahead <= pushed + 3, `${ahead} blocks read, ${pushed} pushed`);
    await settle();
    assert.equal(handle.reads, ahead);
    stream.destroy();
    await f.close();
    await handle.close();
  });

  test('destroy() cancels the blocks in flight and reads no more', async () => {
    const handle = await countingHandle(files['many-blocks']);
    const f = await open(handle, { threads: 2 });
    const stream = f.createReadStream();
    stream.once('data', () => stream.destroy());
    await new Promise((resolve) => stream.on('close', resolve));
    const reads = handle.reads;
    assert.ok(reads < f.blocks.length);
    await settle();
    assert.equal(handle.reads, reads);
    await f.close();
    await handle.close();
  });

  test('pipes with backpressure into a slow writer', async () => {
    const { file, data } = files['streams'];
    const f = await open(file, { threads: 2 });
    const chunks = [];
    const slow = new Writable({
      highWaterMark: 1,
      write(chunk, encoding, callback) {
        chunks.push(chunk);
        setTimeout(callback, 5);
      },
    });
    await pipeline(f.createReadStream({ start: 1 }), slow);
    assert.ok(Buffer.concat(chunks).equals(data.subarray(1)));
    await f.close();
  });
});

describe('corrupt blocks', () => {
  // Damage inside one block's compressed data, and in its stored check.
  const damages = [
    ['its compressed data', (block) => block.compressedOffset + (block.unpaddedSize >> 1)],
    ['its check', (block) => block.compressedOffset + block.unpaddedSize - 1],
  ];
  for (const [what, where] of damages) {
    test(`a range that touches a block with damage in ${what} fails as unxz does; others read`, async () => {
      const { xz, data } = files['many-blocks'];
      const { blocks } = readIndex(xz);
      const bad = blocks[4];
      const damaged = fixtures.flip(xz, where(bad), 0x10);
      const expected = (() => {
        try {
          kelvarin.unxzSync(damaged);
        } catch (error) {
          return error;
        }
      })();
      assert.ok(expected instanceof Error);
      const file = path.join(dir, 'damaged.xz');
      fs.writeFileSync(file, damaged);
      const f = await open(file, { threads: 3 });
      const shape = { code: expected.code, message: expected.message };
      const start = bad.uncompressedOffset;
      const end = start + bad.uncompressedSize;
      for (const [position, length] of [[start, 1], [end - 1, 1], [0, data.length], [start - 10, 20]]) {
        await assert.rejects(f.read(Buffer.alloc(length), 0, length, position), shape);
      }
      for (const [position, length] of [[0, start], [end, data.length - end], [start - 5, 5]]) {
        const buffer = Buffer.alloc(length);
        assert.equal((await f.read(buffer, 0, length, position)).bytesRead, length);
        assert.ok(buffer.equals(data.subarray(position, position + length)));
      }
      // The stream gives what threads:1 decodes before the error, then the error.
      const stream = f.createReadStream({ start: 10 });
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      await assert.rejects(new Promise((resolve, reject) => stream.on('error', reject).on('end', resolve)), shape);
      const { prefix } = await sequential(damaged);
      assert.ok(prefix.length >= start, 'threads:1 gives the good blocks before the bad one');
      assert.ok(Buffer.concat(chunks).equals(prefix.subarray(10)));
      await f.close();
    });
  }

  // Each way of taking a stream's bytes, giving them and the error, or null.
  const consumers = {
    "'data' events": (stream) => new Promise((resolve) => {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('error', (error) => resolve({ bytes: Buffer.concat(chunks), error }));
      stream.on('end', () => resolve({ bytes: Buffer.concat(chunks), error: null }));
    }),
    'for await': async (stream) => {
      const chunks = [];
      try {
        for await (const chunk of stream) chunks.push(chunk);
      } catch (error) {
        return { bytes: Buffer.concat(chunks), error };
      }
      return { bytes: Buffer.concat(chunks), error: null };
    },
    'pipeline into a Writable': async (stream) => {
      const chunks = [];
      const sink = new Writable({
        write(chunk, encoding, callback) {
          chunks.push(chunk);
          callback();
        },
      });
      const error = await pipeline(stream, sink).then(() => null, (caught) => caught);
      return { bytes: Buffer.concat(chunks), error };
    },
    "read() on 'readable'": (stream) => new Promise((resolve) => {
      const chunks = [];
      stream.on('readable', () => {
        for (let chunk = stream.read(); chunk !== null; chunk = stream.read()) chunks.push(chunk);
      });
      stream.on('error', (error) => resolve({ bytes: Buffer.concat(chunks), error }));
      stream.on('end', () => resolve({ bytes: Buffer.concat(chunks), error: null }));
    }),
  };
  for (const [how, consume] of Object.entries(consumers)) {
    test(`a stream taken by ${how} gives the bytes before the error, then the error`, async () => {
      // A block of 5,000 bytes with a damaged check: threads:1 gives its bytes, then the error,
      // fewer bytes than a Readable buffers before it asks for more.
      const data = sample(5000, 13);
      const xz = fixtures.xzCompress(data, ['-C', 'crc64']);
      const [block] = readIndex(xz).blocks;
      const damaged = fixtures.flip(xz, block.compressedOffset + block.unpaddedSize - 1);
      const file = path.join(dir, 'damaged-check.xz');
      fs.writeFileSync(file, damaged);
      const expected = await sequential(damaged);
      assert.equal(expected.prefix.length, 5000);
      const f = await open(file);
      try {
        for (const start of [0, 4000]) {
          const { bytes, error } = await consume(f.createReadStream({ start }));
          assert.equal(error?.code, expected.error.code, `from ${start}`);
          assert.ok(bytes.equals(expected.prefix.subarray(start)), `from ${start}: ${bytes.length} bytes`);
        }
      } finally {
        await f.close();
      }
    });
  }
});

// A FileHandle that records every read made of the file, as [position, length].
async function recordingHandle(file) {
  const handle = await fsp.open(file);
  // `onRead(position, length)`, when set, hears of each read as it is made.
  const recorded = { reads: [], onRead: null };
  recorded.stat = () => handle.stat();
  recorded.read = (buffer, offset, length, position) => {
    recorded.reads.push([position, length]);
    if (recorded.onRead !== null) recorded.onRead(position, length);
    return handle.read(buffer, offset, length, position);
  };
  recorded.close = () => handle.close();
  // The bytes read since the last call, inside and outside the [start, end) spans given.
  recorded.take = (spans) => {
    let inside = 0;
    let total = 0;
    for (const [position, length] of recorded.reads) {
      total += length;
      for (const [start, end] of spans) {
        inside += Math.max(0, Math.min(end, position + length) - Math.max(start, position));
      }
    }
    recorded.reads = [];
    return { inside, outside: total - inside };
  };
  return recorded;
}

describe('the verdict on a failed stream, found once', () => {
  // Three streams of small blocks; the middle one has damaged data in one block, and in the
  // file 'two bad streams' the first one has too. Under a memlimit of 5 MiB the middle stream,
  // whose dictionary needs 9 MiB, fails for that instead, where the first fails as corrupt.
  const MiB = 1024 * 1024;
  const made = {};
  before(() => {
    const parts = [sample(300000, 21), sample(400000, 22), sample(300000, 23)];
    const streams = [
      fixtures.xzCompress(parts[0], ['-1', '-T2', '--block-size=40000']),
      fixtures.xzCompress(parts[1], ['-6', '-T2', '--block-size=40000']),
      fixtures.xzCompress(parts[2], ['-1', '-T2', '--block-size=40000']),
    ];
    const damage = (xz, n) => {
      const block = readIndex(xz).blocks[n];
      return fixtures.flip(xz, block.compressedOffset + (block.unpaddedSize >> 1), 0x10);
    };
    const variants = {
      'a bad middle stream': [streams[0], damage(streams[1], 5), streams[2]],
      'two bad streams': [damage(streams[0], 2), damage(streams[1], 5), streams[2]],
    };
    for (const [name, pieces] of Object.entries(variants)) {
      const file = path.join(dir, `${name.replaceAll(' ', '-')}.xz`);
      const xz = Buffer.concat([pieces[0], Buffer.alloc(4), pieces[1], pieces[2]]);
      fs.writeFileSync(file, xz);
      made[name] = { file, xz, pieces, data: Buffer.concat(parts) };
    }
  });

  // Where each stream's bytes are in the file, and its decoded bytes in the file's data.
  function layout(xz) {
    const { streams, blocks } = readIndex(xz);
    return {
      blocks,
      streams: streams.map((s) => ({
        span: [s.compressedOffset, s.compressedOffset + s.compressedSize],
        data: [s.uncompressedOffset, s.uncompressedOffset + s.uncompressedSize],
      })),
      // The bytes of the blocks that hold any of the decoded bytes [start, end).
      blocksOf: (start, end) => blocks
        .filter((b) => b.uncompressedOffset < end && b.uncompressedOffset + b.uncompressedSize > start)
        .map((b) => [b.compressedOffset, b.compressedOffset + b.totalSize]),
    };
  }

  // What threads:1 gives for one stream alone: its error and the bytes decoded before it.
  async function streamVerdict(bytes, memlimit) {
    const unxz = kelvarin.createUnxz(memlimit === undefined ? {} : { memlimit });
    const drained = drain(unxz);
    unxz.end(bytes);
    const { output, error } = await drained;
    return { prefix: output, shape: { code: error.code, message: error.message } };
  }

  const cases = [
    { name: 'a bad middle stream', threads: 1 },
    { name: 'a bad middle stream', threads: 3 },
    { name: 'two bad streams', threads: 3 },
    { name: 'two bad streams', threads: 2, memlimit: 5 * MiB },
  ];
  for (const { name, threads, memlimit } of cases) {
    const label = `${name}, threads ${threads}${memlimit ? ', a memlimit the middle stream exceeds' : ''}`;
    test(`${label}: read() decodes the failed stream once, from its own start`, async () => {
      const { file, xz, pieces, data } = made[name];
      const { streams, blocksOf } = layout(xz);
      const middle = streams[1];
      const expected = await streamVerdict(pieces[1], memlimit);
      const handle = await recordingHandle(file);
      const f = await open(handle, { threads, memlimit });
      handle.take([]);
      try {
        const bad = readIndex(pieces[1]).blocks[5].uncompressedOffset + middle.data[0];
        const failing = [[bad, 16], [bad + 1000, 16], [bad - 50000, 60000], [bad, 16]];
        // Several failing reads at once share the one decoding of their stream.
        const errors = [];
        const failRead = ([position, length]) => f.read(Buffer.alloc(length), 0, length, position)
          .then(() => assert.fail(`[${position}, +${length}] reads`), (error) => {
            const shape = { code: error.code, message: error.message };
            assert.deepEqual(shape, expected.shape, `[${position}, +${length}]`);
            errors.push(error);
          });
        await Promise.all(failing.slice(0, 2).map(failRead));
        const touched = failing.slice(0, 2).flatMap(([p, n]) => blocksOf(p, p + n));
        const once = handle.take([middle.span]);
        assert.equal(once.outside, 0, 'nothing outside the failed stream is read');
        const streamBytes = middle.span[1] - middle.span[0];
        const own = touched.reduce((sum, [start, end]) => sum + end - start, 0);
        assert.equal(once.inside, streamBytes + own, 'the stream is read once, and the blocks of the reads');
        // Later reads over the block that failed read nothing: the block is known to fail and
        // the stream's verdict is kept. Each caller gets an Error of its own.
        for (const range of failing.slice(2)) {
          await failRead(range);
          assert.deepEqual(handle.take([]), { inside: 0, outside: 0 }, `[${range}]`);
        }
        assert.equal(new Set(errors).size, errors.length);
        // The other streams read as before, and so do the middle stream's good blocks.
        const good = [[1000, 5000], [streams[2].data[0] + 10, 20000], [middle.data[0] + 100, 16]];
        for (const [position, length] of good.slice(0, memlimit ? 2 : 3)) {
          const buffer = Buffer.alloc(length);
          await f.read(buffer, 0, length, position);
          assert.ok(buffer.equals(data.subarray(position, position + length)), `[${position}, +${length}]`);
          assert.equal(handle.take(blocksOf(position, position + length)).outside, 0);
        }
      } finally {
        await f.close();
        await handle.close();
      }
    });
  }

  for (const threads of [1, 3]) {
    const title = `threads ${threads}: a stream over the failed block gives the stream's prefix each time`;
    test(`${title}, decoded once`, async () => {
      const { file, xz, pieces } = made['a bad middle stream'];
      const { streams, blocksOf } = layout(xz);
      const middle = streams[1];
      const expected = await streamVerdict(pieces[1]);
      const handle = await recordingHandle(file);
      const f = await open(handle, { threads });
      handle.take([]);
      try {
        const bad = readIndex(pieces[1]).blocks[5].uncompressedOffset;
        // Ranges that start in the block before the bad one, at the bad one, and inside it.
        const ranges = [
          [bad - 30000, bad + 30000], [bad, bad + 10], [bad + 20, bad + 60000], [bad - 30000, bad + 30000],
        ];
        for (const [i, [start, end]] of ranges.entries()) {
          const range = { start: middle.data[0] + start, end: middle.data[0] + end - 1 };
          const chunks = [];
          const stream = f.createReadStream(range);
          stream.on('data', (chunk) => chunks.push(chunk));
          await assert.rejects(new Promise((resolve, reject) => stream.on('error', reject).on('end', resolve)),
            expected.shape, JSON.stringify(range));
          assert.ok(Buffer.concat(chunks).equals(expected.prefix.subarray(start, end)), JSON.stringify(range));
          const read = handle.take(i === 0 ? [middle.span] : blocksOf(range.start, range.end + 1));
          assert.equal(read.outside, 0, `${JSON.stringify(range)}: only its blocks are read`);
        }
      } finally {
        await f.close();
        await handle.close();
      }
    });
  }

  test('a stream that wants bytes from further back than those kept before its error gets them', async () => {
    // One block of 20 MiB damaged near its end: threads:1 decodes most of it before the error.
    const data = sample(20 * MiB, 31);
    const whole = fixtures.xzCompress(data, ['-0']);
    const xz = fixtures.flip(whole, whole.length - 2000, 0x10);
    const file = path.join(dir, 'one-damaged-block.xz');
    fs.writeFileSync(file, xz);
    const expected = await streamVerdict(xz);
    assert.ok(expected.prefix.length > 17 * MiB, 'the error comes late in the block');
    const size = expected.prefix.length;
    const { blocksOf } = layout(xz);
    const handle = await recordingHandle(file);
    const f = await open(handle, { threads: 2 });
    handle.take([]);
    try {
      // From the start, which finds the verdict; from further back than the bytes kept before
      // the error; from among those bytes and past them, which need nothing read.
      for (const [start, kept] of [[0, false], [1000, false], [size - 1000, true], [size + 5, true]]) {
        const chunks = [];
        const stream = f.createReadStream({ start });
        stream.on('data', (chunk) => chunks.push(chunk));
        await assert.rejects(new Promise((resolve, reject) => stream.on('error', reject).on('end', resolve)),
          expected.shape, `from ${start}`);
        assert.ok(Buffer.concat(chunks).equals(expected.prefix.subarray(start)), `from ${start}`);
        const read = handle.take([]);
        if (kept) assert.equal(read.outside, 0, `from ${start}: nothing is read`);
      }
    } finally {
      await f.close();
      await handle.close();
    }
  });

  test('close() while a failed stream is decoded stops the decoding', async () => {
    // One block of 3 MiB that barely compresses, damaged near its end: the stream is read in
    // several chunks when decoded for its verdict.
    const random = prng(SEED);
    const data = Buffer.from(Array.from({ length: 3 * MiB }, () => Math.floor(random() * 256)));
    const whole = fixtures.xzCompress(data, ['-0']);
    const file = path.join(dir, 'one-damaged-random-block.xz');
    fs.writeFileSync(file, fixtures.flip(whole, whole.length - 2000, 0x10));
    const handle = await recordingHandle(file);
    const f = await open(handle);
    handle.take([]);
    // Only the decoding for the verdict reads from the stream header on; the block's own
    // decoding starts after it.
    let closing = null;
    handle.onRead = (position) => {
      if (position === 0 && closing === null) closing = f.close();
    };
    await assert.rejects(f.read(Buffer.alloc(16), 0, 16, 2 * MiB), { code: 'ERR_INVALID_STATE' });
    await closing;
    // Time for the decoding to go on, if it did.
    await new Promise((resolve) => setTimeout(resolve, 200));
    const blockAt = f.blocks[0].compressedOffset;
    assert.deepEqual(handle.reads.filter(([position]) => position !== blockAt), [[0, MiB]],
      'the stream\'s first chunk and no more');
    await handle.close();
  });
});

describe('open', () => {
  const refused = [
    ['not .xz', Buffer.from('plain text, not compressed at all')],
    ['empty', Buffer.alloc(0)],
    ['a broken index', () => fixtures.flip(files['many-blocks'].xz, -20)],
    ['truncated', () => files['many-blocks'].xz.subarray(0, -1)],
    ['cut inside a block', () => files['many-blocks'].xz.subarray(0, files['many-blocks'].xz.length >> 1)],
    ['shorter than a header and a footer', () => files['one-block'].xz.subarray(0, 20)],
    ['of trailing garbage', () => Buffer.concat([files['one-block'].xz, Buffer.from('tail')])],
  ];
  for (const [name, content] of refused) {
    test(`a file that is ${name} is refused with the error of threads:1 and xz`, async () => {
      const file = path.join(dir, 'refused');
      const bytes = typeof content === 'function' ? content() : content;
      fs.writeFileSync(file, bytes);
      const handle = await fsp.open(file);
      const fromIndex = await readIndexFile(handle).catch((error) => error);
      await handle.close();
      assert.ok(fromIndex instanceof Error, 'the index cannot be read');
      const expected = (await threadsOne(bytes)).error;
      assert.ok(expected instanceof Error);
      await assert.rejects(open(file), { code: expected.code, message: expected.message });
    });
  }

  test('is exported by both entries', async () => {
    assert.equal((await import('kelvarin')).open, open);
  });

  test('checks its arguments', async () => {
    await assert.rejects(open(42), { code: 'ERR_INVALID_ARG_TYPE' });
    await assert.rejects(open(files['one-block'].file, { threads: -1 }), { code: 'ERR_OUT_OF_RANGE' });
    await assert.rejects(open(files['one-block'].file, { memlimit: 'x' }), { code: 'ERR_INVALID_ARG_TYPE' });
    await assert.rejects(open(path.join(dir, 'missing.xz')), { code: 'ENOENT' });
  });

  test('read() and createReadStream() check theirs', async () => {
    const f = await open(files['many-blocks'].file);
    const buffer = Buffer.alloc(10);
    const bad = [
      [['text', 0, 1, 0], 'ERR_INVALID_ARG_TYPE'],
      [[{ buffer: 'text' }], 'ERR_INVALID_ARG_TYPE'],
      [[buffer, -1, 1, 0], 'ERR_OUT_OF_RANGE'],
      [[buffer, 11, 0, 0], 'ERR_OUT_OF_RANGE'],
      [[buffer, 1.5, 1, 0], 'ERR_OUT_OF_RANGE'],
      [[buffer, '0', 1, 0], 'ERR_INVALID_ARG_TYPE'],
      [[buffer, 5, 6, 0], 'ERR_OUT_OF_RANGE'],
      [[buffer, 0, -1, 0], 'ERR_OUT_OF_RANGE'],
      [[buffer, 0, 1, -2], 'ERR_OUT_OF_RANGE'],
      [[buffer, 0, 1, 0.5], 'ERR_OUT_OF_RANGE'],
      [[buffer, 0, 1, 2n ** 63n], 'ERR_OUT_OF_RANGE'],
      [[buffer, 0, 1, '0'], 'ERR_INVALID_ARG_TYPE'],
    ];
    for (const [args, code] of bad) {
      await assert.rejects(f.read(...args), { code }, String(args));
    }
    for (const [range, code] of [[{ start: -1 }, 'ERR_OUT_OF_RANGE'], [{ start: 5, end: 4 }, 'ERR_OUT_OF_RANGE'],
      [{ end: '9' }, 'ERR_INVALID_ARG_TYPE'], ['all', 'ERR_INVALID_ARG_TYPE']]) {
      assert.throws(() => f.createReadStream(range), { code });
    }
    await f.close();
  });
});

describe('blocks', () => {
  // Counts the block records made while `body` runs.
  async function recordsMade(body) {
    const { record } = BlockTable.prototype;
    let made = 0;
    BlockTable.prototype.record = function counted(i) {
      made++;
      return record.call(this, i);
    };
    try {
      await body();
    } finally {
      BlockTable.prototype.record = record;
    }
    return made;
  }

  test('is read as an array of records, made only for the blocks read', async () => {
    const { file, xz } = files['streams'];
    const expected = readIndex(xz).blocks;
    const f = await open(file);
    try {
      const blocks = f.blocks;
      assert.equal(await recordsMade(() => blocks.length), 0);
      assert.equal(blocks.length, expected.length);
      assert.equal(await recordsMade(() => {
        assert.deepEqual(blocks[3], expected[3]);
        assert.deepEqual(blocks.at(-1), expected.at(-1));
      }), 2);
      assert.equal(blocks[expected.length], undefined);
      assert.ok(Array.isArray(blocks));
      assert.deepEqual([...blocks], expected);
      assert.deepEqual(blocks.slice(2, 4), expected.slice(2, 4));
      assert.deepEqual(Object.keys(blocks), Object.keys(expected));
      assert.deepEqual(JSON.parse(JSON.stringify(blocks)), expected);
      // util.inspect shows the records, not the empty array the view stands on.
      assert.equal(inspect(blocks), `BlockList(${expected.length}) ${inspect(expected)}`);
      assert.equal(f.blocks, blocks);
    } finally {
      await f.close();
    }
  });

  test('cannot be written', async () => {
    const f = await open(files['many-blocks'].file);
    try {
      const { blocks } = f;
      const length = blocks.length;
      const writes = {
        'an element': () => { blocks[0] = null; },
        'the length': () => { blocks.length = 0; },
        'push()': () => blocks.push(null),
        'a deleted element': () => { delete blocks[0]; },
      };
      for (const [what, write] of Object.entries(writes)) {
        assert.throws(write, TypeError, what);
      }
      assert.equal(blocks.length, length);
      assert.deepEqual(blocks[0], readIndex(files['many-blocks'].xz).blocks[0]);
    } finally {
      await f.close();
    }
  });
});

describe('close', () => {
  const closed = { code: 'ERR_INVALID_STATE' };

  test('a file opened by path is closed, and reads after it and in flight fail', async () => {
    const f = await open(files['many-blocks'].file, { threads: 2 });
    const inFlight = assert.rejects(f.read(Buffer.alloc(600000), 0, 600000, 0), closed);
    const stream = f.createReadStream();
    stream.resume();
    const streamError = new Promise((resolve) => stream.on('error', resolve));
    await Promise.all([f.close(), f.close()]);
    await inFlight;
    assert.equal((await streamError).code, 'ERR_INVALID_STATE');
    await assert.rejects(f.read(Buffer.alloc(1), 0, 1, 0), closed);
    await assert.rejects(collect(f.createReadStream()), closed);
  });

  test('a FileHandle given to open() stays open', async () => {
    const handle = await fsp.open(files['one-block'].file);
    const f = await open(handle);
    await f.close();
    await assert.rejects(f.read(Buffer.alloc(1), 0, 1, 0), closed);
    assert.equal((await handle.stat()).size, files['one-block'].xz.length);
    await handle.close();
  });
});

// The records of the index of a one-stream file: its block records and where its index starts.
function indexRecords(xz) {
  const { backwardSize } = fixtures.readFooter(xz);
  const start = xz.length - 12 - backwardSize;
  let [count, position] = fixtures.readVli(xz, start + 1);
  const records = [];
  while (count-- > 0) {
    let unpaddedSize;
    let uncompressedSize;
    [unpaddedSize, position] = fixtures.readVli(xz, position);
    [uncompressedSize, position] = fixtures.readVli(xz, position);
    records.push({ unpaddedSize, uncompressedSize });
  }
  return { start, records };
}

// A one-stream file with its index written anew from `records`, and its stream header and
// footer with the check `check` (by default the file's own).
function withIndex(xz, records, check = fixtures.readFooter(xz).check) {
  const { start } = indexRecords(xz);
  const idx = fixtures.index(records);
  return Buffer.concat([fixtures.streamHeader(check), xz.subarray(12, start), idx,
    fixtures.streamFooter(check, idx.length)]);
}

// What threads:1 says of `xz`: the one-shot error, the stream's prefix, and xz's message.
async function threadsOne(xz) {
  let error = null;
  try {
    kelvarin.unxzSync(xz);
  } catch (caught) {
    error = caught;
  }
  const { prefix, error: streamError } = await sequential(xz);
  assert.equal(streamError?.code, error?.code, 'the stream and the one-shot call agree');
  const file = path.join(dir, 'for-xz.xz');
  fs.writeFileSync(file, xz);
  const run = spawnSync('xz', ['-t', file], { encoding: 'utf8' });
  return { error, prefix, xzMessage: run.status === 0 ? null : run.stderr.trim().split(': ').pop() };
}

describe('the verdicts of threads:1', () => {
  const inputs = {};
  before(() => {
    const random = Buffer.from(Array.from({ length: 65536 }, (_, i) => (i * 2654435761) >>> 24));
    const blocks4k = fixtures.xzCompress(random, ['-T2', '--block-size=4KiB']);
    const { records } = indexRecords(blocks4k);
    inputs['a record of 0 bytes for a 4 KiB block'] =
      withIndex(blocks4k, records.map((r, i) => (i === 4 ? { ...r, uncompressedSize: 0 } : r)));
    inputs['a record one byte short'] =
      withIndex(blocks4k, records.map((r, i) => (i === 7 ? { ...r, uncompressedSize: 4095 } : r)));
    inputs['a record one byte long, in the last block'] =
      withIndex(blocks4k, records.map((r, i) => (i === 15 ? { ...r, uncompressedSize: 4097 } : r)));
    inputs['check None in header and footer while the blocks carry CRC64'] =
      withIndex(blocks4k, records, fixtures.CHECK.none);
    // An empty block whose CRC32 of no data is not 0.
    const empty = withEmptyBlockFirst(fixtures.xzCompress(random, ['-C', 'crc32']));
    inputs['a corrupt empty block'] = fixtures.flip(empty, 12 + 16);
    const zeros = fixtures.xzCompress(Buffer.alloc(4 * 1024 * 1024), ['-0', '-T1']);
    inputs['an index that understates a 4 MiB block as 10 bytes'] = fixtures.forgeIndexSize(zeros, 10);
    const text = sample(128000, 5);
    const small = fixtures.xzCompress(text, ['-T4', '--block-size=64']);
    const at = readIndex(small).blocks[1000];
    inputs['damaged data in one of 2,000 blocks of 64 bytes'] =
      fixtures.flip(small, at.compressedOffset + at.unpaddedSize - 6, 0x04);
  });

  const names = [
    'a record of 0 bytes for a 4 KiB block',
    'a record one byte short',
    'a record one byte long, in the last block',
    'check None in header and footer while the blocks carry CRC64',
    'a corrupt empty block',
    'an index that understates a 4 MiB block as 10 bytes',
    'damaged data in one of 2,000 blocks of 64 bytes',
  ];
  for (const name of names) {
    test(`${name}: read() and createReadStream() answer as threads:1 and xz`, async () => {
      const xz = inputs[name];
      const expected = await threadsOne(xz);
      assert.ok(expected.error instanceof Error, 'threads:1 refuses it');
      assert.equal(expected.xzMessage, expected.error.message);
      const shape = { code: expected.error.code, message: expected.error.message };
      const file = path.join(dir, 'verdict.xz');
      fs.writeFileSync(file, xz);
      for (const threads of [1, 4]) {
        const f = await open(file, { threads });
        await assert.rejects(f.read(Buffer.alloc(f.size), 0, f.size, 0), shape, `read, threads ${threads}`);
        const chunks = [];
        const stream = f.createReadStream();
        stream.on('data', (chunk) => chunks.push(chunk));
        await assert.rejects(new Promise((resolve, reject) => stream.on('error', reject).on('end', resolve)),
          shape, `stream, threads ${threads}`);
        // What threads:1 decodes before its error, as far as the index places the file's data.
        assert.ok(Buffer.concat(chunks).equals(expected.prefix.subarray(0, f.size)),
          `the stream's prefix, threads ${threads}`);
        await f.close();
      }
    });
  }

  test('many blocks of 64 bytes decode in runs to the same data, whatever the range', async () => {
    const data = sample(256000, 9);
    const xz = fixtures.xzCompress(data, ['-T4', '--block-size=64']);
    const file = path.join(dir, 'small-blocks.xz');
    fs.writeFileSync(file, xz);
    const f = await open(file, { threads: 4 });
    assert.equal(f.blocks.length, 4000);
    const random = prng(SEED);
    for (const [position, length] of ranges(xz, data.length, 30, random)) {
      const buffer = Buffer.alloc(length);
      const { bytesRead } = await f.read(buffer, 0, length, position);
      assert.ok(buffer.subarray(0, bytesRead).equals(data.subarray(position, position + length)),
        `[${position}, +${length})`);
    }
    assert.ok((await collect(f.createReadStream({ start: 100, end: 200000 })))
      .equals(data.subarray(100, 200001)));
    await f.close();
  });
});

describe('memory', () => {
  const MiB = 1024 * 1024;
  const lib = path.join(__dirname, '..');

  // Each of 2,000 callers reads 70 KB at once, with read() or through a stream.
  const concurrent = {
    'read()': 'f.read(Buffer.alloc(70000), 0, 70000, position).then((r) => r.bytesRead)',
    'createReadStream()': `(async () => {
      let n = 0;
      for await (const chunk of f.createReadStream({ start: position, end: position + 69999 })) n += chunk.length;
      return n;
    })()`,
  };
  let concurrentFile = null;
  for (const [how, call] of Object.entries(concurrent)) {
    test(`2,000 concurrent callers of ${how} share one bound on the decoders of the file`, () => {
      if (concurrentFile === null) {
        concurrentFile = path.join(dir, 'concurrent.xz');
        const data = sample(16 * MiB, 11);
        fs.writeFileSync(concurrentFile, fixtures.xzCompress(data, ['-6', '-T4', '--block-size=512KiB']));
      }
      const script = `
        const { open } = require(${JSON.stringify(lib)});
        (async () => {
          const f = await open(${JSON.stringify(concurrentFile)}, { threads: 4 });
          const reads = [];
          for (let i = 0; i < 2000; i++) {
            const position = Math.floor(((i * 7919) % 2000) / 2000 * (f.size - 70000));
            reads.push(${call});
          }
          const counts = await Promise.all(reads);
          process.stdout.write(String(counts.reduce((sum, n) => sum + n, 0)));
          await f.close();
        })();`;
      const run = runMeasured(['-e', script]);
      assert.equal(run.status, 0, run.stderr);
      assert.equal(Number(run.stdout), 2000 * 70000);
      // The callers' own buffers take up to 140 MB; a decoder for every caller took 2 GB.
      assert.ok(!rssBoundsHold || run.peak < 400 * MiB, `peak RSS ${run.peak / MiB} MiB`);
    });
  }

  test('an index of 20 M records is opened, read from and its blocks counted in a few hundred MB', () => {
    const file = path.join(dir, 'records.xz');
    writeLargeIndex(file, { count: 20_000_000 });
    try {
      const script = `
        const { open, unxzSync } = require(${JSON.stringify(lib)});
        (async () => {
          const f = await open(${JSON.stringify(file)}, { threads: 4 });
          const error = await f.read(Buffer.alloc(10), 0, 10, 1000000).catch((e) => e);
          const blocks = f.blocks.length;
          process.stdout.write(JSON.stringify({ size: f.size, code: error.code, blocks }));
          await f.close();
        })();`;
      const run = runMeasured(['-e', script]);
      assert.equal(run.status, 0, run.stderr);
      // The blocks are a hole of zeros: the block read fails as threads:1 fails on the file.
      assert.deepEqual(JSON.parse(run.stdout), { size: 2e9, code: 'LZMA_DATA_ERROR', blocks: 20e6 });
      assert.ok(!rssBoundsHold || run.peak < 800 * MiB, `peak RSS ${run.peak / MiB} MiB`);
    } finally {
      fs.rmSync(file, { force: true });
    }
  });
});
