// Multi-block encoding (blockSize) checked byte for byte against xz, and decoding with threads
// checked against decoding with one: the same bytes, or the same error, for good, damaged,
// truncated, padded, concatenated and forged files.
'use strict';

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { once } = require('node:events');
const zlib = require('node:zlib');
const kelvarin = require('..');
const promises = require('../lib/promises');
const { readIndex, checkSize } = require('../lib/blocks/block-index');
const corpus = require('./helpers/corpus');
const fixtures = require('./helpers/xz-fixtures');
const { noisyText, noise } = require('./helpers/samples');

const sample = (size) => noisyText(size, 12345);

const { xz } = fixtures;

async function viaStream(input, options, writeSize = 65536) {
  const stream = kelvarin.createXz(options);
  const out = [];
  stream.on('data', (chunk) => out.push(chunk));
  for (let i = 0; i < input.length; i += writeSize) stream.write(input.subarray(i, i + writeSize));
  stream.end();
  await once(stream, 'end');
  return Buffer.concat(out);
}

// Each block's uncompressed size, total size and stored check value.
function blockTable(file) {
  const index = readIndex(file);
  return index.blocks.map((block) => {
    const size = checkSize(index.streams[block.stream - 1].check);
    const checkEnd = block.compressedOffset + block.unpaddedSize;
    return {
      uncompressedSize: block.uncompressedSize,
      totalSize: block.totalSize,
      check: file.subarray(checkEnd - size, checkEnd).toString('hex'),
    };
  });
}

describe('blockSize', { timeout: 120000 }, () => {
  const input = sample(600000);
  // Block sizes that divide the input, that do not, one larger than the input, and tiny ones.
  for (const [blockSize, length] of [[100000, 600000], [65536, 600000], [1 << 20, 600000],
    [150001, 450003], [4096, 20000], [100000, 0]]) {
    test(`one thread, ${blockSize}-byte blocks of ${length} bytes: the bytes of xz --block-size`, async () => {
      const data = input.subarray(0, length);
      const expected = xz(['-6', '-T1', `--block-size=${blockSize}`], data);
      assert.deepEqual(kelvarin.xzSync(data, { blockSize }), expected);
      assert.deepEqual(await promises.xz(data, { blockSize }), expected);
      assert.deepEqual(await viaStream(data, { blockSize }), expected);
      assert.deepEqual(await viaStream(data, { blockSize }, 7777), expected);
    });
  }

  test('several threads: the blocks, their data and checks of xz --block-size -T2', async () => {
    const blockSize = 150000;
    const theirs = blockTable(xz(['-6', '-T2', `--block-size=${blockSize}`], input));
    for (const ours of [kelvarin.xzSync(input, { blockSize, threads: 2 }),
      await viaStream(input, { blockSize, threads: 2 })]) {
      assert.deepEqual(kelvarin.unxzSync(ours), input);
      const table = blockTable(ours);
      assert.equal(table.length, theirs.length);
      table.forEach((block, i) => {
        assert.equal(block.uncompressedSize, theirs[i].uncompressedSize);
        assert.equal(block.check, theirs[i].check);
        // The multi-threaded encoder reserves header room for its own block size.
        assert.ok([0, 4].includes(block.totalSize - theirs[i].totalSize));
      });
    }
  });

  test('is checked like every option', () => {
    for (const blockSize of [-1, 1.5, '1']) {
      assert.throws(() => kelvarin.xzSync(input, { blockSize }), { code: /ERR_OUT_OF_RANGE|ERR_INVALID_ARG_TYPE/ });
    }
  });
});

// The outcome of decoding, as something two outcomes can be compared by.
async function outcome(decode) {
  try {
    const result = await decode();
    return { bytes: zlib.crc32 ? zlib.crc32(result) : result.length, length: result.length };
  } catch (error) {
    return { code: error.code, message: error.message };
  }
}

// A copy of a one-stream file whose index records are changed by `change`, with the index and
// footer CRCs made right, so that only decoding can tell.
function withForgedRecords(file, change) {
  const { streams, blocks } = readIndex(file);
  const start = file.length - 12 - streams[0].indexSize;
  const records = blocks.map(({ unpaddedSize, uncompressedSize }) => ({ unpaddedSize, uncompressedSize }));
  change(records);
  const idx = fixtures.index(records);
  return Buffer.concat([file.subarray(0, start), idx, fixtures.streamFooter(streams[0].check, idx.length)]);
}

// Decodes `file` through createUnxz in writes of `writeSize` bytes: the outcome, and the output
// that came out before it.
async function streamed(file, options, writeSize) {
  const chunks = [];
  const result = await outcome(async () => {
    const stream = kelvarin.createUnxz(options);
    stream.on('data', (chunk) => chunks.push(chunk));
    const ended = once(stream, 'end');
    for (let i = 0; i < file.length; i += writeSize) stream.write(file.subarray(i, i + writeSize));
    stream.end();
    await ended;
    return Buffer.concat(chunks);
  });
  return { outcome: result, output: Buffer.concat(chunks) };
}

function withByteFlipped(file, offset) {
  const copy = Buffer.from(file);
  copy[offset] ^= 0x40;
  return copy;
}

describe('decoding with threads gives what decoding with one gives', { timeout: 120000 }, () => {
  const data = sample(1500000);
  const multi = xz(['-6', '-T2', '--block-size=200000'], data);
  const index = readIndex(multi);
  const blockAt = (n) => index.blocks[n].compressedOffset;
  const files = [
    ['many blocks', multi],
    ['one block', xz(['-6', '-T1'], data)],
    ['concatenated streams with padding', Buffer.concat([multi, Buffer.alloc(8), multi])],
    ['an empty stream between two', Buffer.concat([multi, xz([], Buffer.alloc(0)), multi])],
    ['a corrupt block', withByteFlipped(multi, blockAt(3) + 500)],
    ['two corrupt blocks: the first one counts', withByteFlipped(withByteFlipped(multi, blockAt(5) + 300), blockAt(2) + 300)],
    ['a corrupt block header', withByteFlipped(multi, blockAt(4) + 2)],
    ['a corrupt check', withByteFlipped(multi, blockAt(2) + index.blocks[2].unpaddedSize - 1)],
    ['truncated', multi.subarray(0, multi.length - 100)],
    ['trailing garbage', Buffer.concat([multi, Buffer.from('garbage!')])],
    ['padding not a multiple of four', Buffer.concat([multi, Buffer.alloc(3)])],
    ['an index that gives a block more bytes', withForgedRecords(multi, (r) => { r[2].uncompressedSize += 1000; })],
    ['an index that gives a block fewer bytes', withForgedRecords(multi, (r) => { r[2].uncompressedSize -= 1; })],
    ['an index that moves a block boundary', withForgedRecords(multi, (r) => {
      r[1].unpaddedSize += 4;
      r[2].unpaddedSize -= 4;
    })],
    ['an index that swaps two blocks', withForgedRecords(multi, (r) => { [r[1], r[2]] = [r[2], r[1]]; })],
    ['a one-block index that claims another size', fixtures.forgeIndexSize(xz(['-6'], data), data.length + 1000)],
  ];
  files.push(
    ['blocks without sizes in their headers (one thread of xz)', xz(['-6', '-T1', '--block-size=300000'], data)],
    ['a stream with sizes, then one without', Buffer.concat([multi, xz(['-1', '-T1', '--block-size=300000'], data)])],
    ['a stream without sizes, then one with', Buffer.concat([xz(['-1', '-T1'], data), multi])],
    ['a corrupt second stream header', withByteFlipped(Buffer.concat([multi, multi]), multi.length + 7)],
    ['a corrupt index', withByteFlipped(multi, multi.length - 12 - 6)],
    ['a corrupt footer', withByteFlipped(multi, multi.length - 3)],
    ['a truncated index', multi.subarray(0, multi.length - 14)],
    ['truncated inside a block header', multi.subarray(0, blockAt(3) + 3)],
    ['truncated right after a block', multi.subarray(0, blockAt(3))],
    ['not .xz at all', Buffer.from('plain text, not compressed')],
    ['five bytes', Buffer.from([0xfd, 0x37, 0x7a, 0x58, 0x5a])],
    ['empty', Buffer.alloc(0)],
  );
  for (const [name, file] of files) {
    test(name, async () => {
      const one = await outcome(() => promises.unxz(file, { threads: 1 }));
      // xz -dc is the reference for the parallel path: the bytes that xz decodes, or xz's error.
      const byXz = spawnSync('xz', ['-dc'], { input: file, maxBuffer: 1 << 30 });
      const parallel = await outcome(() => promises.unxz(file, { threads: 4 }));
      if (byXz.status === 0) {
        assert.deepEqual(parallel, await outcome(async () => byXz.stdout));
      } else {
        assert.ok(parallel.code, `xz -dc failed: ${byXz.stderr}`);
        // Input shorter than the magic bytes is refused by the xz tool before liblzma sees it.
        if (file.length >= 6) assert.equal(`xz: (stdin): ${parallel.message}\n`, byXz.stderr.toString());
      }
      assert.deepEqual(parallel, one);
      assert.deepEqual(await outcome(() => promises.unxz(file, { threads: 0 })), one);
      assert.deepEqual(await outcome(async () => kelvarin.unxzSync(file)), one);
      // The streams: the same verdict, and what comes out before an error is a part of what
      // xz itself decodes before it, with nothing from past the failing block.
      const decodable = byXz.stdout;
      for (const writeSize of [1000, 65536]) {
        for (const threads of [1, 4]) {
          const { outcome: got, output } = await streamed(file, { threads }, writeSize);
          assert.deepEqual(got, one);
          assert.deepEqual(output, decodable.subarray(0, output.length));
        }
      }
    });
  }

  test('the decoded bytes are the original', async () => {
    assert.deepEqual(await promises.unxz(multi, { threads: 3 }), data);
  });

  test('the output limit holds before anything is decoded', async () => {
    await assert.rejects(promises.unxz(multi, { threads: 4, maxOutputLength: 1000 }), {
      code: 'ERR_BUFFER_TOO_LARGE',
    });
  });

  test('every file of the xz corpus', { skip: corpus.skipNote }, async () => {
    for (const name of corpus.xzFiles()) {
      const file = corpus.read(name);
      const one = await outcome(() => promises.unxz(file, { threads: 1 }));
      assert.deepEqual(await outcome(() => promises.unxz(file, { threads: 4 })), one, name);
    }
  });
});

describe('the command line decodes several blocks at a time as xz decodes them', { timeout: 120000 }, () => {
  const { kelvarin: run, makeTempDir, removeTempDir } = require('./helpers/cli');
  const fs = require('node:fs');
  const path = require('node:path');
  const data = sample(1200000);
  const withSizes = xz(['-6', '-T2', '--block-size=150000'], data);
  const withoutSizes = xz(['-6', '-T1', '--block-size=150000'], data);
  const at = (file, n) => readIndex(file).blocks[n].compressedOffset;
  const cases = [
    ['blocks with sizes in their headers', withSizes],
    ['blocks without sizes, found through the index', withoutSizes],
    ['a corrupt block', withByteFlipped(withSizes, at(withSizes, 4) + 200)],
    ['a corrupt block found through the index', withByteFlipped(withoutSizes, at(withoutSizes, 4) + 200)],
    ['truncated', withSizes.subarray(0, withSizes.length - 50)],
  ];
  for (const [name, file] of cases) {
    test(name, () => {
      const dir = makeTempDir();
      after(() => removeTempDir(dir));
      const input = path.join(dir, 'in.xz');
      fs.writeFileSync(input, file);
      const theirs = spawnSync('xz', ['-dc', input], { maxBuffer: 1 << 30 });
      const expected = { status: theirs.status, stdout: theirs.stdout,
        stderr: theirs.stderr.toString().replace(/^xz:/gm, 'PROGRAM:') };
      for (const args of [['-dc', '-T4', input], ['-dc', input]]) {
        const ours = run(args);
        assert.deepEqual({ status: ours.status, stdout: ours.stdout,
          stderr: ours.stderr.replace(/^kelvarin:/gm, 'PROGRAM:') }, expected, args.join(' '));
      }
      // From a pipe, where only the block headers can tell the sizes.
      const piped = run(['-dc', '-T4'], { input: file });
      assert.equal(piped.status, theirs.status);
      assert.deepEqual(piped.stdout, theirs.stdout.subarray(0, piped.stdout.length));
    });
  }
});

// A copy of a one-stream file whose block `n` has a header that leaves out both sizes, with the
// header's CRC32, the index and the footer made right, as an encoder that mixes the two kinds
// of header would write it.
function withoutSizesInBlock(file, n) {
  const { streams, blocks } = readIndex(file);
  const block = blocks[n];
  const old = file.subarray(block.compressedOffset);
  const header = require('../lib/blocks/block-index').parseBlockHeader(old);
  const filterFlags = [];
  for (const filter of header.filters) {
    filterFlags.push(...fixtures.vli(filter.id), ...fixtures.vli(filter.propertiesSize), ...filter.properties);
  }
  const body = [0x00, header.filters.length - 1, ...filterFlags];
  while ((body.length + 4) % 4 !== 0) body.push(0x00);
  const bytes = Buffer.from(body);
  bytes[0] = (bytes.length + 4) / 4 - 1;
  const newHeader = Buffer.concat([bytes, Buffer.alloc(4)]);
  newHeader.writeUInt32LE(zlib.crc32(bytes), bytes.length);
  const dataStart = block.compressedOffset + header.headerSize;
  const data = file.subarray(dataStart, dataStart + header.compressedSize);
  const checkEnd = block.compressedOffset + block.totalSize;
  const check = file.subarray(checkEnd - checkSize(streams[0].check), checkEnd);
  const unpaddedSize = newHeader.length + data.length + check.length;
  // The block padding goes between the compressed data and the check.
  const padded = Buffer.concat([newHeader, data, Buffer.alloc((4 - ((newHeader.length + data.length) % 4)) % 4), check]);
  const records = blocks.map((b, i) => ({
    unpaddedSize: i === n ? unpaddedSize : b.unpaddedSize,
    uncompressedSize: b.uncompressedSize,
  }));
  const idx = fixtures.index(records);
  return Buffer.concat([file.subarray(0, block.compressedOffset), padded,
    file.subarray(block.compressedOffset + block.totalSize, file.length - 12 - streams[0].indexSize),
    idx, fixtures.streamFooter(streams[0].check, idx.length)]);
}

describe('a stream whose later block header leaves out its sizes', { timeout: 60000 }, () => {
  const data = sample(800000);
  const mixed = withoutSizesInBlock(xz(['-6', '-T2', '--block-size=200000'], data), 2);

  test('is a valid file that xz and every form with an index decode', async () => {
    assert.deepEqual(spawnSync('xz', ['-dc'], { input: mixed, maxBuffer: 1 << 30 }).stdout, data);
    assert.deepEqual(await promises.unxz(mixed, { threads: 4 }), data);
    assert.deepEqual((await streamed(mixed, { threads: 1 }, 65536)).output, data);
  });

  test('the command line decodes it from a file, through the index', () => {
    const { kelvarin: run, makeTempDir, removeTempDir } = require('./helpers/cli');
    const dir = makeTempDir();
    try {
      const file = require('node:path').join(dir, 'mixed.xz');
      require('node:fs').writeFileSync(file, mixed);
      const ours = run(['-dc', '-T4', file]);
      assert.equal(ours.status, 0, ours.stderr);
      assert.deepEqual(ours.stdout, data);
    } finally {
      removeTempDir(dir);
    }
  });

  test('from a stream with threads, decodes as with one thread', async () => {
    for (const chunk of [65536, 777]) {
      const got = await streamed(mixed, { threads: 4 }, chunk);
      assert.equal(got.outcome.length, data.length, JSON.stringify(got.outcome));
      assert.deepEqual(got.output, data);
    }
  });
});

// Random bytes in `count` blocks of `blockSize`, as xz -T2 writes them (sizes in the headers,
// CRC64).
function randomBlocks(count, blockSize) {
  const data = require('node:crypto').randomBytes(count * blockSize);
  return xz(['-T2', `--block-size=${blockSize}`], data);
}

describe('one-shot decoding with threads answers as one thread does', { timeout: 120000 }, () => {
  const forge = require('./helpers/forge');
  // A copy of `file` whose first stream `change` edits, or its streams with `change(_, all)`.
  const forged = (file, change) => {
    const streams = forge.parse(file);
    change(streams[0], streams);
    return forge.write(streams);
  };
  const zeroRecord = (stream) => { stream.blocks[4].record = { uncompressedSize: 0 }; };
  // The flags say no check while the blocks carry CRC64, and the index counts the check bytes.
  const checkNone = (stream) => {
    stream.headerFlags = Buffer.from([0, 0]);
    stream.footerFlags = Buffer.from([0, 0]);
  };
  // An empty block (the LZMA2 end marker alone, with the CRC64 of nothing) at block 4; `claim`
  // is what its record says it decodes to.
  const emptyAt4 = ({ corrupt = false } = {}, claim = 0) => (stream) => {
    const fields = forge.parseBlockHeader(stream.blocks[0].header);
    stream.blocks.splice(4, 0, {
      header: forge.blockHeader({ filterFlags: fields.filterFlags, filterCount: (fields.flags & 0x03) + 1 }),
      data: Buffer.from([0x00]),
      check: Buffer.alloc(8, corrupt ? 0x11 : 0x00),
      uncompressedSize: 0,
      record: { uncompressedSize: claim },
    });
  };
  // Small files go to one decoder whole; the larger ones are decoded in several jobs.
  const small = randomBlocks(16, 4096);
  const large = randomBlocks(16, 65536);
  const tiny = xz(['-1', '-T2', '--block-size=100'], sample(300000));
  const files = [];
  for (const [size, file] of [['4 KiB', small], ['64 KiB', large]]) {
    files.push(
      [`16 blocks of ${size}`, file],
      [`16 blocks of ${size}, block 4's record says 0 decoded bytes`, forged(file, zeroRecord)],
      [`16 blocks of ${size}, block 4's record gives its bytes to block 5`, forged(file, (stream) => {
        const [four, five] = stream.blocks.slice(4, 6);
        five.record = { uncompressedSize: five.uncompressedSize + four.uncompressedSize };
        four.record = { uncompressedSize: 0 };
      })],
      [`16 blocks of ${size}, check None in the flags over CRC64 blocks`, forged(file, checkNone)],
      [`16 blocks of ${size} and an empty block`, forged(file, emptyAt4())],
      [`16 blocks of ${size} and a corrupt empty block`, forged(file, emptyAt4({ corrupt: true }))],
      [`16 blocks of ${size} and an empty block whose record says 4096 bytes`, forged(file, emptyAt4({}, 4096))],
    );
  }
  files.push(
    ['3,000 blocks of 100 bytes', tiny],
    ['3,000 blocks of 100 bytes, one record 1 byte short', forged(tiny, (stream) => {
      stream.blocks[2000].record = { uncompressedSize: 99 };
    })],
    ['3,000 blocks of 100 bytes, two records swapped', forged(tiny, (stream) => {
      const record = ({ header, data, check, uncompressedSize }) =>
        ({ unpaddedSize: header.length + data.length + check.length, uncompressedSize });
      const [a, b] = [stream.blocks[10], stream.blocks[2990]];
      [a.record, b.record] = [record(b), record(a)];
    })],
    ['3,000 blocks of 100 bytes, a check flipped in the last', forged(tiny, (stream) => { stream.blocks[2999].check[0] ^= 1; })],
    ['two streams, the second with check None over CRC64 blocks',
      forged(Buffer.concat([large, large]), (first, streams) => checkNone(streams[1]))],
  );
  const forms = {
    sync: (file, threads) => kelvarin.unxzSync(file, { threads }),
    callback: (file, threads) => require('node:util').promisify(kelvarin.unxz)(file, { threads }),
    promise: (file, threads) => promises.unxz(file, { threads }),
  };
  for (const [name, file] of files) {
    test(name, async () => {
      const one = await outcome(() => kelvarin.unxzSync(file));
      const theirs = spawnSync('xz', ['-dc'], { input: file, maxBuffer: 1 << 30 });
      assert.equal(theirs.status === 0, one.code === undefined, `xz exit ${theirs.status}`);
      if (theirs.status === 0) assert.deepEqual(one, await outcome(() => theirs.stdout));
      else assert.match(theirs.stderr.toString(), new RegExp(one.message));
      for (const threads of [1, 4]) {
        for (const [form, run] of Object.entries(forms)) {
          assert.deepEqual(await outcome(() => run(file, threads)), one, `${form}, threads ${threads}`);
        }
      }
      // Tiny blocks in writes of a few bytes: blocks and their headers cut across the writes.
      if (file === tiny || name.startsWith('3,000 blocks')) {
        for (const writeSize of [37, 4096]) {
          const { outcome: got, output } = await streamed(file, { threads: 4 }, writeSize);
          assert.deepEqual(got, one, `createUnxz, writes of ${writeSize}`);
          assert.deepEqual(output, theirs.stdout.subarray(0, output.length));
        }
      }
    });
  }

  // An abort at any moment, while blocks are decoded side by side or while a failed file is
  // decoded again by one decoder, ends the call once, with the abort or with the verdict.
  test('an abort ends the call once, during the blocks or during the second decoding', async () => {
    const file = forged(large, (stream) => { stream.blocks[15].check[0] ^= 1; });
    const good = large;
    for (const input of [file, good]) {
      const one = await outcome(() => kelvarin.unxzSync(input));
      for (const delay of [0, 1, 2, 5, 10, 20]) {
        const controller = new AbortController();
        let calls = 0;
        const done = new Promise((resolve) => {
          kelvarin.unxz(input, { threads: 4, signal: controller.signal }, (error, result) => {
            calls++;
            resolve({ error, result });
          });
        });
        setTimeout(() => controller.abort(), delay);
        const { error, result } = await done;
        await new Promise((resolve) => setTimeout(resolve, 30));
        assert.equal(calls, 1);
        if (error && error.name === 'AbortError') continue;
        assert.deepEqual(await outcome(() => (error ? Promise.reject(error) : result)), one);
      }
    }
  });

  test('small blocks are decoded in a few runs, each of blocks that follow each other in one stream', () => {
    const { planRuns } = require('../lib/blocks/runs');
    const { blocks } = readIndex(Buffer.concat([tiny, tiny, large, large, large]));
    for (const threads of [1, 2, 4, 15]) {
      const jobs = planRuns(blocks, threads);
      assert.equal(jobs[0][0], 0);
      assert.equal(jobs[jobs.length - 1][1], blocks.length);
      for (const [j, [first, end]] of jobs.entries()) {
        if (j > 0) assert.equal(first, jobs[j - 1][1]);
        assert.ok(end > first);
        for (let i = first + 1; i < end; i++) {
          assert.equal(blocks[i].stream, blocks[first].stream);
          assert.equal(blocks[i].compressedOffset, blocks[i - 1].compressedOffset + blocks[i - 1].totalSize);
        }
      }
      // Every job but the last of its stream holds 64 KiB or more, compressed or decoded, and
      // more than one thread gets more than one job.
      for (const [j, [first, end]] of jobs.entries()) {
        if (j + 1 < jobs.length && blocks[jobs[j + 1][0]].stream !== blocks[first].stream) continue;
        if (j + 1 === jobs.length) continue;
        const run = blocks.slice(first, end);
        const most = Math.max(run.reduce((sum, b) => sum + b.totalSize, 0),
          run.reduce((sum, b) => sum + b.uncompressedSize, 0));
        assert.ok(most >= 65536, `job ${j} of ${run.length} blocks holds ${most} bytes`);
      }
      if (threads > 1) assert.ok(jobs.length >= 4, `${jobs.length} jobs on ${threads} threads`);
    }
  });
});

// A run of small blocks decodes into a Buffer of its exact size. A run of more input than one
// step takes (blocks that do not compress, so that the run is cut at its input's size) fills
// that Buffer before the decoder has read the index, and the decoder asks for one more window:
// what it wrote is counted across both. A run that took its count from the last window alone
// failed as corrupt, and valid input went to the sequential decoder: the output stayed right
// and the threads went unused.
describe('runs of small blocks cut out of a stream decode on the threads', () => {
  const input = Buffer.from(noise(600 * 1024, 7).toString('base64'));
  const packed = xz(['-0', '-T2', '--block-size=64'], input);
  for (const chunkSize of [4096, packed.length]) {
    test(`createUnxz with threads, written ${chunkSize} bytes at a time`, async () => {
      const stream = kelvarin.createUnxz({ threads: 4 });
      const out = [];
      stream.on('data', (chunk) => out.push(chunk));
      for (let at = 0; at < packed.length; at += chunkSize) stream.write(packed.subarray(at, at + chunkSize));
      stream.end();
      await once(stream, 'end');
      assert.ok(Buffer.concat(out).equals(input));
      assert.equal(stream._backend.sequential, null, 'no block went to the sequential decoder');
    });
  }
});
