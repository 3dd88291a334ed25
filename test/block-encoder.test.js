// Threaded compression byte for byte as xz's: the command line with -T N, -T+N and
// --block-size over a grid of thread counts and block sizes and with the options that change
// xz's answer, the API's streams and one-shot calls with threads and a blockSize, flushes, the
// output limit, and the counts of what was coded while a block is still in flight. Blocks that
// do not compress, which xz stores, and block sizes past what one Buffer or one coding window
// can hold.
'use strict';

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const stream = require('node:stream');
const path = require('node:path');
const { kelvarinAsync, makeTempDir, removeTempDir } = require('./helpers/cli');
const { mixedData, noise } = require('./helpers/samples');
const kelvarin = require('..');
const promises = require('../lib/promises');
const { BlockEncoder } = require('../lib/blocks/encoder');
const options = require('../lib/options');
const format = require('../lib/format/xz');
const { xz } = require('./helpers/xz-fixtures');

const hasXz = spawnSync('xz', ['--version'], { stdio: 'ignore' }).status === 0;
const T = { skip: !hasXz && 'the xz tool is not installed', timeout: 120000 };
const KiB = 1024;
const MiB = 1024 * KiB;


// The block headers of a one-stream file, read in order from its index.
function blockHeaders(file) {
  const footer = format.parseStreamFooter(file.subarray(file.length - format.kStreamFooterSize));
  const index = file.subarray(file.length - format.kStreamFooterSize - footer.indexSize,
    file.length - format.kStreamFooterSize);
  const scanned = format.scanIndex(index, file.length);
  const unpaddedEnd = new Array(scanned.count);
  const uncompressedEnd = new Array(scanned.count);
  format.fillIndexRecords(index, scanned, unpaddedEnd, uncompressedEnd, 0,
    format.kStreamHeaderSize, 0);
  const headers = [];
  let at = format.kStreamHeaderSize;
  for (let i = 0; i < scanned.count; i++) {
    headers.push(format.parseBlockHeader(file.subarray(at)));
    // Blocks start at multiples of four, so each ends where its unpadded end is rounded up.
    at = format.ceil4(unpaddedEnd[i]);
  }
  return headers;
}

describe('the command line against xz', () => {
  const dir = makeTempDir('kelvarin-mtenc-');
  after(() => removeTempDir(dir));

  // Each input holds a few blocks of its block size (a part of one for the largest, whose
  // header still depends on the block size alone), at preset 0 so that the grid runs quickly.
  const sizes = [16 * KiB, 100000, 1 * MiB, 64 * MiB];
  const grid = [];
  for (const threads of ['+1', '2', '3', '4', '7', '16']) {
    for (const size of sizes) grid.push([`-T${threads}`, `--block-size=${size}`, '-0']);
  }
  // Options whose answer in xz depends on more than the block size.
  const rows = [
    ['-T3', '--block-size=64KiB', '-6'],
    ['-T3', '--block-size=64KiB', '-6e'],
    ['-T3', '--block-size=64KiB', '-1', '--check=none'],
    ['-T3', '--block-size=64KiB', '-1', '--check=crc32'],
    ['-T3', '--block-size=64KiB', '-1', '--check=sha256'],
    ['-T3', '--block-size=64KiB', '--x86', '--lzma2=preset=1'],
    ['-T2', '--block-size=64KiB', '--x86', '--sparc', '--lzma2=preset=1'],
    ['-T3', '-1'],
    ['-T+1', '-0'],
    ['-T+0', '-0'],
    ['-T0', '--block-size=64KiB', '-0'],
    ['-T1', '--block-size=64KiB', '-0'],
  ];
  const input = mixedData(2.5 * MiB, 7);
  const inputFile = path.join(dir, 'input');
  fs.writeFileSync(inputFile, input);
  // Random data over part of the grid: blocks of LZMA2's uncompressed chunks, a little larger
  // than their input.
  const noiseFile = path.join(dir, 'noise');
  fs.writeFileSync(noiseFile, noise(2.5 * MiB + 3, 7));
  const noiseGrid = grid.filter(([threads, size]) => ['-T+1', '-T2', '-T7'].includes(threads) &&
    size !== `--block-size=${64 * MiB}`);

  test('a grid of thread counts and block sizes gives xz\'s bytes', T, async () => {
    const failures = [];
    const cases = [...grid.map((args) => [args, inputFile]),
      ...noiseGrid.map((args) => [args, noiseFile])];
    for (let i = 0; i < cases.length; i += 8) {
      await Promise.all(cases.slice(i, i + 8).map(async ([args, file]) => {
        const run = await kelvarinAsync([...args, '-c', file]);
        assert.equal(run.status, 0, run.stderr);
        if (!run.stdout.equals(xz([...args, '-c', file]))) {
          failures.push(`${args.join(' ')} ${path.basename(file)}`);
        }
      }));
    }
    assert.deepEqual(failures, []);
  });

  test('options that change xz\'s output give its bytes too', T, async () => {
    const failures = [];
    await Promise.all(rows.map(async (args) => {
      const run = await kelvarinAsync([...args, '-c', inputFile]);
      assert.equal(run.status, 0, run.stderr);
      if (!run.stdout.equals(xz([...args, '-c', inputFile]))) failures.push(args.join(' '));
    }));
    assert.deepEqual(failures, []);
  });

  test('empty input, one byte, and exactly three blocks, from a file and from stdin', T, async () => {
    const cases = [Buffer.alloc(0), Buffer.from('x'), mixedData(3 * 64 * KiB, 3)];
    for (const data of cases) {
      const file = path.join(dir, `case${data.length}`);
      fs.writeFileSync(file, data);
      for (const args of [['-T2', '--block-size=64KiB', '-0'], ['-T+1', '-0']]) {
        const expected = xz([...args, '-c', file]);
        const fromFile = await kelvarinAsync([...args, '-c', file]);
        const fromStdin = await kelvarinAsync([...args, '-c'], { input: data });
        assert.ok(fromFile.stdout.equals(expected), `${args.join(' ')} of ${data.length} bytes`);
        assert.ok(fromStdin.stdout.equals(expected), `${args.join(' ')} of ${data.length} bytes, stdin`);
      }
    }
  });

  test('XZ_OPT carries -T+1', T, async () => {
    const run = spawnSync(process.execPath, [path.join(__dirname, '..', 'bin', 'kelvarin.js'), '-c', '-0',
      inputFile], { env: { ...process.env, XZ_OPT: '-T+1' }, maxBuffer: 1 << 26 });
    assert.equal(run.status, 0, run.stderr.toString());
    assert.ok(run.stdout.equals(xz(['-T+1', '-0', '-c', inputFile])));
  });

  test('-T+ without a count is refused as xz refuses it', async () => {
    const run = await kelvarinAsync(['-T+', '-c'], { input: 'x' });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /: Value is not a non-negative decimal integer/);
  });

  test('-v sums up the sizes that xz sums up', T, async () => {
    const args = ['-v', '-T3', '--block-size=256KiB', '-1', '-c', inputFile];
    const ours = await kelvarinAsync(args);
    const env = { ...process.env, LC_ALL: 'C' };
    const theirs = spawnSync('xz', args, { env, maxBuffer: 1 << 26 });
    const sizes = (text) => /: (.*? = [0-9.]+)/.exec(text)[1];
    assert.equal(sizes(ours.stderr), sizes(theirs.stderr.toString()));
  });
});

describe('the API with threads and a blockSize', () => {
  const input = mixedData(700 * KiB, 11);
  const rows = [
    { threads: 2, blockSize: 64 * KiB, preset: 0 },
    { threads: 4, blockSize: 100000, preset: 1, check: 'sha256' },
    { threads: 3, blockSize: 256 * KiB, preset: 1, filters: ['x86'] },
    { threads: 2, blockSize: 16 * MiB, preset: 0, check: 'none' },
  ];
  const xzArgs = (row) => [`-T${row.threads}`, `--block-size=${row.blockSize}`, `-${row.preset}`,
    ...(row.check ? [`--check=${row.check}`] : []), ...(row.filters || []).map((f) => `--${f}`),
    ...(row.filters ? [`--lzma2=preset=${row.preset}`] : []), '-c'];

  async function viaStream(opts, data, writeSize = 30000) {
    const stream = kelvarin.createXz(opts);
    const parts = [];
    stream.on('data', (chunk) => parts.push(chunk));
    const ended = new Promise((resolve, reject) => {
      stream.on('end', resolve);
      stream.on('error', reject);
    });
    for (let i = 0; i < data.length; i += writeSize) stream.write(data.subarray(i, i + writeSize));
    stream.end();
    await ended;
    return { output: Buffer.concat(parts), stream };
  }

  for (const row of rows) {
    const { preset, ...rest } = row;
    const opts = { ...rest, preset };
    test(`createXz, xz() and xzSync with ${JSON.stringify(row)} give xz's bytes`, T, async () => {
      const expected = xz(xzArgs(row), input);
      const { output, stream } = await viaStream(opts, input);
      assert.ok(output.equals(expected), 'createXz');
      assert.equal(stream.bytesWritten, input.length);
      assert.ok((await promises.xz(input, opts)).equals(expected), 'xz()');
      assert.ok(kelvarin.xzSync(input, opts).equals(expected), 'xzSync');
    });
  }

  test('a flush ends the block being filled, with the threaded header of the block size', async () => {
    const stream = kelvarin.createXz({ threads: 2, blockSize: 64 * KiB, preset: 0 });
    const parts = [];
    stream.on('data', (chunk) => parts.push(chunk));
    const first = mixedData(10000, 1);
    const second = mixedData(20000, 2);
    stream.write(first);
    await new Promise((resolve) => stream.flush(resolve));
    const flushedLength = Buffer.concat(parts).length;
    stream.end(second);
    await new Promise((resolve) => stream.on('end', resolve));
    const output = Buffer.concat(parts);
    assert.ok(flushedLength > format.kStreamHeaderSize, 'the first block was out at the flush');
    assert.ok(kelvarin.unxzSync(output).equals(Buffer.concat([first, second])));
    const headers = blockHeaders(output);
    assert.deepEqual(headers.map((h) => h.uncompressedSize), [first.length, second.length]);
    const reserved = format.reservedBlockHeaderSize(headers[0].filters, 64 * KiB);
    assert.deepEqual(headers.map((h) => h.headerSize), [reserved, reserved]);
  });

  test('maxOutputLength ends the run with ERR_BUFFER_TOO_LARGE', async () => {
    const opts = { threads: 2, blockSize: 16 * KiB, preset: 0, maxOutputLength: 1000 };
    await assert.rejects(promises.xz(input, opts), { code: 'ERR_BUFFER_TOO_LARGE' });
    assert.throws(() => kelvarin.xzSync(input, opts), { code: 'ERR_BUFFER_TOO_LARGE' });
    await assert.rejects(viaStream(opts, input), { code: 'ERR_BUFFER_TOO_LARGE' });
  });

  test('an aborted call ends with AbortError', async () => {
    const controller = new AbortController();
    const call = promises.xz(mixedData(4 * MiB, 5),
      { threads: 2, blockSize: 256 * KiB, preset: 6, signal: controller.signal });
    controller.abort();
    await assert.rejects(call, { name: 'AbortError' });
  });
});

test('the counts of what was coded move on within a block, and end at the sizes', async () => {
  // One block of 4 MiB, coded in steps: the counts are seen between its start and its end.
  const data = mixedData(4 * MiB, 9);
  const settings = options.encoderOptions({ preset: 1 });
  const seen = [];
  const parts = [];
  let encoder;
  await new Promise((resolve, reject) => {
    encoder = new BlockEncoder({
      push(chunk) {
        parts.push(chunk);
        return true;
      },
      destroy: reject,
      progress() {
        seen.push(encoder.bytesIn);
      },
    }, { ...settings, threads: 2, blockSize: 4 * MiB });
    encoder.write(data, () => encoder.end(resolve));
  });
  assert.ok(seen.some((count) => count > 0 && count < data.length), seen.join(' '));
  assert.equal(encoder.bytesIn, data.length);
  assert.equal(encoder.bytesOut, Buffer.concat(parts).length);
});

// Whether a block header is that of a block which liblzma stored in uncompressed chunks: LZMA2
// alone with the smallest dictionary, which no preset has.
const isStored = (header) => header.filters.length === 1 &&
  header.filters[0].id === format.kFilterLzma2 && header.filters[0].properties[0] === 0;

describe('blocks that do not compress', () => {
  const dir = makeTempDir('kelvarin-stored-');
  after(() => removeTempDir(dir));

  // Random data at preset 0 with SHA-256 leaves a block of 10485762 bytes exactly as large as
  // the threaded encoder's buffer, so it is compressed, and one of 10551296 bytes four bytes too
  // large, so it is stored. `stored` says which blocks xz stores, so that each row is known to
  // be the case it stands for.
  const rows = [
    { name: 'a block that fills the buffer exactly, and a short one',
      data: () => noise(10485762 + 1000, 1), args: ['-T2', '-0', '--check=sha256', '--block-size=10485762'],
      stored: [false, false] },
    { name: 'a stored block, then a half-compressible one',
      data: () => Buffer.concat([noise(10551296, 2), noise(600 * KiB, 3), mixedData(MiB, 4)]),
      args: ['-T3', '-0', '--check=sha256', '--block-size=10551296'], stored: [true, false] },
    { name: 'a stored block of 17 MiB with CRC64',
      data: () => noise(17825792 + 5000, 7), args: ['-T4', '-0', '--check=crc64', '--block-size=17825792'],
      stored: [true, false] },
    { name: 'a stored block drops the BCJ filter of the chain',
      data: () => Buffer.concat([noise(10551296, 5), mixedData(100 * KiB, 6)]),
      args: ['-T2', '--x86', '--lzma2=preset=0', '--check=sha256', '--block-size=10551296'],
      stored: [true, false] },
  ];
  const optionsOf = (args) => {
    const opts = { threads: Number(args[0].slice(2)), filters: [] };
    for (const arg of args.slice(1)) {
      if (/^-\d$/.test(arg)) opts.preset = Number(arg.slice(1));
      else if (arg.startsWith('--lzma2=preset=')) opts.preset = Number(arg.split('=')[2]);
      else if (arg.startsWith('--check=')) opts.check = arg.split('=')[1];
      else if (arg.startsWith('--block-size=')) opts.blockSize = Number(arg.split('=')[1]);
      else opts.filters.push(arg.slice(2));
    }
    return opts;
  };

  for (const row of rows) {
    test(`${row.name}: the command line and the API give xz's bytes`, T, async () => {
      const data = row.data();
      const file = path.join(dir, 'input');
      fs.writeFileSync(file, data);
      const expected = xz([...row.args, '-c', file]);
      assert.deepEqual(blockHeaders(expected).map(isStored), row.stored);
      const failures = [];
      const run = await kelvarinAsync([...row.args, '-c', file]);
      assert.equal(run.status, 0, run.stderr);
      if (!run.stdout.equals(expected)) failures.push('command line');
      const opts = optionsOf(row.args);
      if (!kelvarin.xzSync(data, opts).equals(expected)) failures.push('xzSync');
      if (!(await promises.xz(data, opts)).equals(expected)) failures.push('xz()');
      const parts = [];
      await stream.promises.pipeline(stream.Readable.from([data.subarray(0, 3 * MiB),
        data.subarray(3 * MiB)]), kelvarin.createXz(opts), new stream.Writable({
        write(chunk, encoding, callback) {
          parts.push(chunk);
          callback();
        },
      }));
      if (!Buffer.concat(parts).equals(expected)) failures.push('createXz');
      assert.deepEqual(failures, []);
    });
  }
});

describe('block sizes past one Buffer and one coding window', () => {
  const dir = makeTempDir('kelvarin-large-blocks-');
  after(() => removeTempDir(dir));

  // A block of more than 512 MiB, which no single coding window may hold; data that repeats
  // within the dictionary, so that it codes quickly.
  test('a block of 520 MiB from the command line and xzSync gives xz\'s bytes', T, async () => {
    const pattern = mixedData(64 * KiB, 5);
    const data = Buffer.allocUnsafe(520 * MiB + 5);
    for (let at = 0; at < data.length; at += pattern.length) pattern.copy(data, at);
    const file = path.join(dir, 'input');
    fs.writeFileSync(file, data);
    const args = ['-T2', '-0', '--block-size=520MiB'];
    const expected = xz([...args, '-c', file]);
    const run = await kelvarinAsync([...args, '-c', file]);
    assert.equal(run.status, 0, run.stderr);
    assert.ok(run.stdout.equals(expected), 'command line');
    assert.ok(kelvarin.xzSync(data, { threads: 2, preset: 0, blockSize: 520 * MiB }).equals(expected),
      'xzSync');
  });

  // Block sizes of 8 GiB and 4 GiB + 1, more than a Buffer can be: a block holds only the
  // memory its data needs.
  const sizes = [2 ** 33, 2 ** 32 + 1];
  for (const blockSize of sizes) {
    test(`createXz with a blockSize of ${blockSize} in stream.pipeline gives xz's bytes`, T, async () => {
      const data = mixedData(3 * MiB, 8);
      const expected = xz(['-T2', '-0', `--block-size=${blockSize}`, '-c'], data);
      const parts = [];
      await stream.promises.pipeline(stream.Readable.from([data.subarray(0, MiB), data.subarray(MiB)]),
        kelvarin.createXz({ threads: 2, preset: 0, blockSize }), new stream.Writable({
          write(chunk, encoding, callback) {
            parts.push(chunk);
            callback();
          },
        }));
      assert.ok(Buffer.concat(parts).equals(expected));
    });
  }

  test('a Buffer that cannot be had ends the stream with \'error\', and the pipeline calls back', async () => {
    const allocate = Buffer.allocUnsafeSlow;
    const failure = new RangeError('no memory for this one');
    let error;
    Buffer.allocUnsafeSlow = (size) => {
      // The block's input, which is taken as the data arrives.
      if (size === 64 * KiB) throw failure;
      return allocate(size);
    };
    try {
      error = await new Promise((resolve) => {
        stream.pipeline(stream.Readable.from([mixedData(100000, 1)]),
          kelvarin.createXz({ threads: 2, preset: 0, blockSize: 64 * KiB }),
          new stream.Writable({ write: (chunk, encoding, callback) => callback() }), resolve);
      });
    } finally {
      Buffer.allocUnsafeSlow = allocate;
    }
    assert.equal(error, failure);
  });
});
