// The block splitter behind createUnxz({ threads }) and the command line's decoder, on the
// shapes of input that decide its limits: output past 4 GiB, blocks too large to hold, a memory
// limit, a block that claims far more input than comes, and many small blocks. Each answer is
// compared with sequential decoding and with xz; peak memory is read in child processes.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnAsync } = require('./helpers/child');
const fs = require('node:fs');
const path = require('node:path');
const kelvarin = require('..');
const forge = require('./helpers/forge');
const { xz } = require('./helpers/xz-fixtures');
const { rssBoundsHold } = require('./helpers/peak-rss');
const { BIN, makeTempDir, removeTempDir } = require('./helpers/cli');
const { sampleText } = require('./helpers/samples');

const MiB = 1024 * 1024;
// What a Node process with the package loaded takes before it decodes anything, with room.
const BASELINE = 100 * MiB;

// A script that runs the command line in its own process and writes that process's peak RSS
// to standard error as it exits.
const probeDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kelvarin-peak-'));
const probe = path.join(probeDir, 'peak.js');
fs.writeFileSync(probe, `process.on('exit', () => process.stderr.write('peak-rss ' + process.resourceUsage().maxRSS + '\\n'));
process.argv = [process.argv[0], ${JSON.stringify(BIN)}, ...process.argv.slice(2)];
require(${JSON.stringify(BIN)});
`);
after(() => fs.rmSync(probeDir, { recursive: true, force: true }));

// Runs the command line with `args` in a shell pipeline `before | kelvarin args | after`, and
// resolves to its exit status, its last message and its peak RSS in bytes. The pipelines run
// as child processes that do not block this one, so that independent cases run side by side.
async function cliPeak(args, { before = '', after: next = '' } = {}) {
  const quote = (word) => `'${word.replace(/'/g, "'\\''")}'`;
  const command = [before, [process.execPath, probe, ...args].map(quote).join(' '), next]
    .filter((part) => part !== '').join(' | ');
  // The status is the command line's, not that of the commands around it.
  const script = `${command}; exit \${PIPESTATUS[${before === '' ? 0 : 1}]}`;
  const status = await spawnAsync('/bin/bash', ['-c', script], { encoding: 'utf8' });
  const match = /peak-rss (\d+)/.exec(status.stderr);
  return {
    status: status.status,
    stdout: status.stdout,
    message: forge.xzMessage(status.stderr.replace(/peak-rss \d+\n/, '')),
    peak: match === null ? Infinity : Number(match[1]) * 1024,
  };
}

// Everything a createUnxz stream gives out for the file `file` and its verdict, without
// holding the output: its length and a running total of its bytes.
function streamFile(file, options) {
  return new Promise((resolve) => {
    const stream = kelvarin.createUnxz(options);
    let length = 0;
    stream.on('data', (chunk) => {
      length += chunk.length;
    });
    stream.on('end', () => resolve({ length, error: null }));
    stream.on('error', (error) => resolve({ length, error: { code: error.code, message: error.message } }));
    fs.createReadStream(file).pipe(stream);
  });
}

// The cases only read the files that `before` makes, each in its own processes, so they run at
// once.
describe('multi-block files past 4 GiB and blocks too large to hold', { timeout: 600000, concurrency: true }, () => {
  let dir;
  let big;
  let concatenated;
  let sizeless;
  let sized;
  let understated;
  const bigSize = 4500 * MiB;
  // The stream of `size` zeros as `xz -0 -T<threads> --block-size=128MiB` writes it.
  const zeros = async (size, threads) => {
    const command = `head -c ${size} /dev/zero | xz -0 -T${threads} --block-size=128MiB`;
    const run = await spawnAsync('/bin/sh', ['-c', command]);
    assert.equal(run.status, 0, `${command}: ${run.stderr}`);
    return forge.parse(run.stdout)[0];
  };
  before(async () => {
    dir = makeTempDir('kelvarin-block-stream-');
    big = path.join(dir, 'big.xz');
    concatenated = path.join(dir, 'twice.xz');
    sizeless = path.join(dir, 'sizeless.xz');
    sized = path.join(dir, 'sized.xz');
    understated = path.join(dir, 'understated.xz');
    // Zeros compress to almost nothing, so these stay small on disk. xz codes each block of
    // 128 MiB on its own, so a file of many such blocks is one block's bytes again and again:
    // xz encodes one block of each kind, and the files are put together from them, byte for
    // byte what xz writes for the whole input. The single-threaded encoder leaves the sizes out
    // of its block headers; the threaded one writes them.
    const [withSizes, withoutSizes, tail] = await Promise.all([
      zeros(128 * MiB, 2), zeros(128 * MiB, 1), zeros(bigSize % (128 * MiB), 2),
    ]);
    const file = (stream, blocks) => forge.write([{ ...stream, blocks }]);
    const bigFile = file(withSizes, [...Array(Math.floor(bigSize / (128 * MiB))).fill(withSizes.blocks[0]), tail.blocks[0]]);
    fs.writeFileSync(big, bigFile);
    fs.writeFileSync(concatenated, Buffer.concat([bigFile, bigFile]));
    fs.writeFileSync(sizeless, file(withoutSizes, Array(8).fill(withoutSizes.blocks[0])));
    fs.writeFileSync(sized, file(withSizes, Array(8).fill(withSizes.blocks[0])));
    // An index that says a block of 128 MiB decodes to 10 bytes.
    const streams = forge.parse(fs.readFileSync(sizeless));
    streams[0].blocks[3].record = { uncompressedSize: 10 };
    fs.writeFileSync(understated, forge.write(streams));
  });
  after(() => removeTempDir(dir));

  test('the command line has no limit on a file\'s output, as xz has none', async () => {
    const [tested, counted, piped] = await Promise.all([
      Promise.all([big, concatenated].map((file) => cliPeak(['-t', '-T4', file]))),
      cliPeak(['-dc', '-T4', big], { after: 'wc -c' }),
      cliPeak(['-dc', '-T4'], { before: `cat '${big}'`, after: 'wc -c' }),
    ]);
    for (const [i, file] of [big, concatenated].entries()) {
      assert.deepEqual([tested[i].status, tested[i].message], [0, ''], file);
    }
    assert.deepEqual([counted.status, counted.message, Number(counted.stdout)], [0, '', bigSize]);
    assert.deepEqual([piped.status, Number(piped.stdout)], [0, bigSize]);
  });

  test('createUnxz with threads gives all of it when no maxOutputLength is set', async () => {
    assert.deepEqual(await streamFile(big, { threads: 4 }), { length: bigSize, error: null });
    // A limit the caller sets still holds over the whole output.
    const limited = await streamFile(big, { threads: 4, maxOutputLength: 300 * MiB });
    assert.equal(limited.error.code, 'ERR_BUFFER_TOO_LARGE');
    assert.ok(limited.length <= 300 * MiB);
  });

  // Headers without sizes, from a file: the command line cuts the blocks by the file's index,
  // and a block's memory must be reckoned from the index record's decoded size. Headers with
  // sizes, from a pipe: blocks that do not fit twice are decoded as they arrive.
  for (const [shape, threads, limit] of [
    ['headers without sizes, from a file', 4, 256],
    ['headers without sizes, from a file', 8, 256],
    ['headers without sizes, from a file', 8, 600],
    ['headers with sizes, from a pipe', 4, 256],
    ['headers with sizes, from a pipe', 8, 600],
  ]) {
    test(`--memlimit-mt-decompress=${limit}MiB holds at -T${threads}: ${shape}`, async () => {
      const args = ['-t', `-T${threads}`, `--memlimit-mt-decompress=${limit}MiB`];
      const run = shape.endsWith('a file') ? await cliPeak([...args, sizeless])
        : await cliPeak(args, { before: `cat '${sized}'` });
      assert.deepEqual([run.status, run.message], [0, '']);
      assert.ok(!rssBoundsHold || run.peak <= limit * MiB + BASELINE, `peak RSS ${run.peak} bytes`);
    });
  }

  test('an index that understates a block: xz\'s verdict and output, within the memory limit', async () => {
    const limits = [300, 600];
    const [theirs, ...ours] = await Promise.all([
      spawnAsync('/bin/sh', ['-c', `xz -dc '${understated}' | wc -c`], { encoding: 'utf8' }),
      ...limits.map((limit) => cliPeak(['-dc', '-T4', `--memlimit-mt-decompress=${limit}MiB`, understated],
        { after: 'wc -c' })),
    ]);
    assert.equal(Number(theirs.stdout), 1024 * MiB);
    assert.equal(forge.xzMessage(theirs.stderr), 'Compressed data is corrupt');
    for (const [i, limit] of limits.entries()) {
      assert.deepEqual([ours[i].status, ours[i].message, Number(ours[i].stdout)],
        [1, 'Compressed data is corrupt', 1024 * MiB]);
      assert.ok(!rssBoundsHold || ours[i].peak <= limit * MiB + BASELINE, `peak RSS ${ours[i].peak} bytes`);
    }
  });
});

describe('a block header that claims far more input than comes', { timeout: 120000, concurrency: true }, () => {
  // A stream header and a block header that claims 2^40 compressed bytes, then zeros.
  const file = xz(['-T2', '--block-size=1KiB'], sampleText(4096));
  const [stream] = forge.parse(file);
  const claim = forge.blockHeader({
    compressedSize: 2 ** 40,
    filterFlags: forge.parseBlockHeader(stream.blocks[0].header).filterFlags,
    filterCount: 1,
  });
  const lead = Buffer.concat([file.subarray(0, 12), claim]);
  // The same claim after two good blocks of the stream.
  const later = forge.write([{ ...stream, blocks: stream.blocks.slice(0, 2) }]).subarray(0, 12 +
    stream.blocks.slice(0, 2).reduce((n, b) => n + b.header.length + Math.ceil(b.data.length / 4) * 4 + b.check.length, 0));
  const cases = [['at the stream\'s start', lead], ['after good blocks', Buffer.concat([later, claim])]];
  let dir;
  before(() => {
    dir = makeTempDir('kelvarin-claim-');
  });
  after(() => removeTempDir(dir));

  for (const [i, [name, start]] of cases.entries()) {
    test(`${name}: the verdict comes at once, with little input held`, async () => {
      const sequential = (() => {
        try {
          kelvarin.unxzSync(Buffer.concat([start, Buffer.alloc(MiB)]));
          return null;
        } catch (error) {
          return error;
        }
      })();
      assert.equal(sequential.code, 'LZMA_DATA_ERROR');
      const prefixFile = path.join(dir, `start-${i}.xz`);
      fs.writeFileSync(prefixFile, start);
      const run = await cliPeak(['-dc', '-T4'], {
        before: `(cat '${prefixFile}'; head -c ${2048 * MiB} /dev/zero)`,
        after: 'wc -c',
      });
      const xz = forge.xzVerdict(Buffer.concat([start, Buffer.alloc(MiB)]));
      assert.equal(run.message, xz.message);
      assert.equal(Number(run.stdout), xz.stdout.length);
      assert.ok(!rssBoundsHold || run.peak <= 64 * MiB + BASELINE, `peak RSS ${run.peak} bytes`);

      // The library, fed 1 GiB of zeros after the header, ends the same way and does not
      // keep what it was given.
      const unxz = kelvarin.createUnxz({ threads: 4 });
      const failed = new Promise((resolve) => unxz.on('error', resolve));
      const output = [];
      unxz.on('data', (chunk) => output.push(chunk));
      unxz.write(start);
      const zeros = Buffer.alloc(MiB);
      for (let fed = 0; fed < 1024 && !unxz.destroyed; fed++) {
        if (!unxz.write(zeros)) await new Promise((resolve) => unxz.once('drain', resolve).once('error', resolve));
      }
      const error = await failed;
      assert.deepEqual([error.code, error.message], [sequential.code, sequential.message]);
      assert.ok(Buffer.concat(output).equals(xz.stdout));
      assert.ok(unxz.bytesWritten < 512 * MiB, `${unxz.bytesWritten} bytes taken in`);
    });
  }
});
