// `kelvarin -l`, `-lv`, `-lvv` and `--robot -l`/`-lv`/`-lvv` against the xz tool, byte for byte:
// files made here (several blocks, several streams with padding, filter chains, rounding ties,
// forged block headers), several files at once for the totals, files that cannot be listed, and
// the xz test corpus.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { kelvarin, kelvarinAsync, makeTempDir, removeTempDir } = require('./helpers/cli');
const { spawnAsync } = require('./helpers/child');
const { sampleText } = require('./helpers/samples');
const fx = require('./helpers/xz-fixtures');
const forge = require('./helpers/forge');
const corpusFiles = require('./helpers/corpus');
const { writeLargeIndex } = require('./helpers/large-index');
const { runMeasuredAsync, rssBoundsHold } = require('./helpers/peak-rss');

const NO_CORPUS = corpusFiles.skipNote;
const T = { timeout: 120_000 };

// Every way of listing, each compared with xz's own.
const kModes = [['-l'], ['-lv'], ['-lvv'], ['--robot', '-l'], ['--robot', '-lv'], ['--robot', '-lvv']];

// Corpus files tested on their own below.
// bad-1-index-huge-uncomp.xz: its index claims a block of 6148914691236517206 bytes, which the
// listings show exactly, as xz does.
// bad-0-index-1.xz: an index whose record count cannot fit; liblzma 5.4.1 tries to allocate for
// it and xz reports "Cannot allocate memory", where kelvarin refuses the count as corrupt.
const HUGE = 'bad-1-index-huge-uncomp.xz';
const fromCorpus = (name) => /^(good|bad|unsupported)-/.test(name);
const COUNT = 'bad-0-index-1.xz';

// Filter chains made with the xz tool: each BCJ filter, with and without a start offset (in
// bytes, KiB and MiB), delta distances, and dictionaries that xz rounds up (1 MiB + 1 byte) or
// that are exact (4 KiB, 64 KiB, 3 MiB).
const CHAINS = [
  ['--x86', '--lzma2=dict=64KiB'],
  ['--powerpc=start=1024', '--lzma2=dict=1048577'],
  ['--ia64=start=1048576', '--lzma2=dict=3MiB'],
  ['--arm=start=4100', '--lzma2=dict=4KiB'],
  ['--armthumb', '--lzma2=preset=0'],
  ['--sparc=start=8', '--lzma2=dict=96KiB'],
  ['--arm64=start=4194304', '--lzma2=dict=64KiB'],
  ['--delta=dist=256', '--lzma2=dict=1MiB'],
  ['--delta=dist=1', '--x86', '--arm', '--lzma2=dict=1536KiB'],
];

// Filter fields for forged block headers: id, size of properties, properties.
const lzma2 = (dictByte) => [0x21, 0x01, dictByte];
const delta = (distByte) => [0x03, 0x01, distByte];
const bcj = (id, start) => (start === undefined ? [id, 0x00]
  : [id, 0x04, start & 0xff, (start >>> 8) & 0xff, (start >>> 16) & 0xff, start >>> 24]);

// Forged block headers, each the one block of its own file: chains that no decoder can run but
// xz lists, filters and properties that liblzma refuses, dictionaries from 4 KiB to 4 GiB - 1,
// BCJ start offsets, and damage that liblzma finds before or after the chain.
const FORGED = [
  ['delta-only', { filters: [delta(3)] }],
  ['lzma2-twice', { filters: [lzma2(16), lzma2(0)] }],
  ['bcj-last', { filters: [lzma2(16), bcj(0x04)] }],
  ['four-bcj', { filters: [bcj(0x04), bcj(0x07, 16), bcj(0x0a), bcj(0x09)] }],
  ['both-sizes-unrunnable', { filters: [delta(0)], sizes: true }],
  ['size-past-2-53-unrunnable', { filters: [delta(0)], uncompressedSize: 2n ** 53n + 1n }],
  ['unknown-filter', { filters: [[0x7e, 0x00], lzma2(16)] }],
  ['unknown-after-unrunnable', { filters: [lzma2(16), [0x7e, 0x00]] }],
  ['lzma2-dict-byte-41', { filters: [lzma2(41)] }],
  ['delta-two-bytes', { filters: [[0x03, 0x02, 0x00, 0x00], lzma2(16)] }],
  ['bcj-three-bytes', { filters: [[0x04, 0x03, 0x00, 0x01, 0x00], lzma2(16)] }],
  ['reserved-flag-unrunnable', { filters: [delta(0)], flags: 0x04 }],
  ['padding-unrunnable', { filters: [delta(0)], padding: [0x00, 0x01] }],
  ['crc-unrunnable', { filters: [delta(0)], crc: 0x12345678 }],
  ['dict-4KiB', { filters: [lzma2(0)] }],
  ['dict-3MiB', { filters: [lzma2(19)] }],
  ['dict-1536MiB', { filters: [lzma2(37)] }],
  ['dict-3GiB', { filters: [lzma2(39)] }],
  ['dict-largest', { filters: [lzma2(40)] }],
  ['bcj-start-bytes', { filters: [bcj(0x05, 1025), lzma2(1)] }],
  ['bcj-start-KiB', { filters: [bcj(0x06, 2 ** 32 - 1024), lzma2(1)] }],
  ['bcj-start-GiB', { filters: [bcj(0x08, 2 ** 30), lzma2(1)] }],
  ['bcj-start-zero', { filters: [bcj(0x09, 0), delta(255), lzma2(1)] }],
  ['index-size-2-53', { filters: [lzma2(16)], indexSize: 2n ** 53n }],
  ['index-size-2-63-less-1', { filters: [lzma2(16)], indexSize: 2n ** 63n - 1n }],
];

// A one-block file around a forged block header, with 40 bytes of data that listing never
// decodes and a CRC64 check. `sizes` puts the true sizes into the header; `uncompressedSize`
// puts that one in instead. `flags` adds flag bits, `padding` replaces the header's first
// padding bytes, and `crc` replaces its CRC32. `indexSize` replaces the size that the index
// records for the block.
function forgedFile({ filters, sizes = false, uncompressedSize, flags = 0, padding = [], crc,
  indexSize }) {
  const check = fx.CHECK.crc64;
  const dataSize = 40;
  const blockSize = 1000;
  const hasUncompressed = sizes || uncompressedSize !== undefined;
  const fields = [
    ...(sizes ? fx.vli(dataSize) : []),
    ...(hasUncompressed ? fx.vli(uncompressedSize ?? blockSize) : []),
    ...filters.flat(),
    ...padding,
  ];
  const headerSize = Math.ceil((2 + fields.length + 4) / 4) * 4;
  const header = Buffer.alloc(headerSize);
  header[0] = headerSize / 4 - 1;
  header[1] = flags | (sizes ? 0x40 : 0) | (hasUncompressed ? 0x80 : 0) | (filters.length - 1);
  Buffer.from(fields).copy(header, 2);
  header.writeUInt32LE(crc ?? fx.crc32(header.subarray(0, headerSize - 4)), headerSize - 4);
  const block = Buffer.concat([header, Buffer.alloc(dataSize, 0x5a), Buffer.alloc(8, 0xc4)]);
  const idx = fx.index([{ unpaddedSize: block.length, uncompressedSize: indexSize ?? blockSize }]);
  return Buffer.concat([fx.streamHeader(check), block, idx, fx.streamFooter(check, idx.length)]);
}

let dir;
const files = {};
const made = { chains: [], forged: [] };
const corpus = { listed: [], refused: [] };

before(() => {
  dir = makeTempDir('kelvarin-list-cli-');
  const text = sampleText(200 * 1024);
  const make = (name, bytes) => {
    fs.writeFileSync(path.join(dir, name), bytes);
    files[name] = name;
  };
  const one = execFileSync('xz', ['-c'], { input: text });
  const small = execFileSync('xz', ['-c', '-C', 'sha256'], { input: text.subarray(0, 40) });
  const blocks = execFileSync('xz', ['-c', '--block-size=30000', '-C', 'crc32'], { input: text });
  const random = execFileSync('xz', ['-c', '-0'], { input: Buffer.from(Array.from({ length: 20000 }, (_, i) => (i * 7919) % 251)) });
  const multi = execFileSync('xz', ['-c', '-T2', '--block-size=64KiB'],
    { input: sampleText(300 * 1024, 7) });
  const empty = execFileSync('xz', ['-c', '-C', 'none'], { input: Buffer.alloc(0) });
  make('one.xz', one);
  make('small.xz', small);
  make('blocks.xz', blocks);
  make('random.xz', random);
  make('multi.xz', multi);
  make('cat.xz', Buffer.concat([one, Buffer.alloc(16), small, blocks, Buffer.alloc(4)]));
  make('cat-empty.xz', Buffer.concat([small, empty, Buffer.alloc(8), multi, empty]));
  make('filters.xz', execFileSync('xz', ['-c', '-C', 'sha256', '--delta=dist=4', '--lzma2=dict=1MiB'],
    { input: text }));
  make('bcj.xz', execFileSync('xz', ['-c', '--x86=start=16', '--lzma2=preset=1,dict=96KiB'],
    { input: text.subarray(0, 50000) }));
  // 12544 bytes (12.25 KiB) for 200704 (a ratio of 0.0625): both exact ties, which xz rounds to
  // even. Stream padding brings the file to that size.
  const repeated = Buffer.concat(Array(10).fill(text.subarray(0, 20071))).subarray(0, 200704);
  const tie = execFileSync('xz', ['-c'], { input: repeated });
  assert.ok(tie.length <= 12544, `the tie fixture compresses to ${tie.length} bytes`);
  make('tie.xz', Buffer.concat([tie, Buffer.alloc(12544 - tie.length)]));
  // The second block's header damaged: -lvv lists the first block, then fails.
  const damaged = Buffer.from(multi);
  const secondBlock = xzRobot(['-lv'], multi).find((row) => row[0] === 'block' && row[3] === '2');
  damaged[Number(secondBlock[4]) + 2] ^= 0x40;
  make('damaged-header.xz', damaged);
  for (const [i, chain] of CHAINS.entries()) {
    const name = `chain-${i + 1}.xz`;
    const input = text.subarray(0, 30000);
    make(name, execFileSync('xz', ['-c', '-C', 'crc32', ...chain], { input }));
    made.chains.push(name);
  }
  for (const [label, options] of FORGED) {
    const name = `forged-${label}.xz`;
    make(name, forgedFile(options));
    made.forged.push(name);
  }
  make('text.xz', 'not compressed at all, just plain words\n');
  make('cut.xz', one.subarray(0, 100));
  make('nothing.xz', '');
  fs.mkdirSync(path.join(dir, 'folder.xz'));

  if (NO_CORPUS) return;
  for (const name of corpusFiles.xzFiles()) {
    fs.copyFileSync(corpusFiles.file(name), path.join(dir, name));
    files[name] = name;
    if (name === HUGE || name === COUNT) continue;
    const listed = xzInDir(['-l', name]).status === 0;
    corpus[listed ? 'listed' : 'refused'].push(name);
  }
});

after(() => removeTempDir(dir));

// What the xz tool does with `args` in the test's folder: status, stdout and stderr as text.
function xzInDir(args) {
  return fx.xzRun(args, { cwd: dir, encoding: 'utf8' });
}

// The robot lines of xz for bytes given, as arrays of fields.
function xzRobot(args, input) {
  const file = path.join(dir, 'robot-input.xz');
  fs.writeFileSync(file, input);
  const out = execFileSync('xz', ['--robot', ...args, file], { encoding: 'utf8' });
  return out.trim().split('\n').map((line) => line.split('\t'));
}

// Runs both tools with `args` and compares standard output byte for byte, standard error with
// the program's name replaced, and the exit status. The two run at once, each in its own process.
async function assertSameAsXz(args) {
  const [ours, theirs] = await Promise.all([
    kelvarinAsync(args, { cwd: dir }),
    spawnAsync('xz', args, { cwd: dir }),
  ]);
  assert.equal(ours.stdout.toString('latin1'), theirs.stdout.toString('latin1'));
  assert.equal(ours.stderr, theirs.stderr.toString().replace(/^xz: /gm, 'kelvarin: '));
  assert.equal(ours.status, theirs.status);
}

// The cases only read the files that `before` made, so they run side by side.
describe('every listing is byte for byte that of xz', { concurrency: true }, () => {
  const sets = [
    ['a multi-block file (xz -T2 --block-size=64KiB)', () => ['multi.xz']],
    ['concatenated streams with padding and empty streams', () => ['cat.xz', 'cat-empty.xz']],
    ['filter chains and a SHA-256 check', () => ['filters.xz', 'bcj.xz']],
    ['every BCJ filter, delta distances and dictionary sizes', () => made.chains],
    ['forged block headers: odd chains, refused filters, every dictionary size', () => made.forged],
    ['a size and a ratio that are exact rounding ties', () => ['tie.xz']],
    ['decoded sizes from 2^53 up, exact, and their totals', () =>
      ['forged-index-size-2-53.xz', 'forged-index-size-2-63-less-1.xz', 'one.xz']],
    ['several files at once, with the totals', () =>
      ['one.xz', 'multi.xz', 'cat.xz', 'filters.xz', 'bcj.xz', 'tie.xz', 'random.xz']],
    ['bad files among good ones: messages and exit status', () =>
      ['text.xz', 'one.xz', 'cut.xz', 'missing.xz', 'nothing.xz', 'folder.xz', 'damaged-header.xz',
        'multi.xz']],
  ];
  const corpusSets = [
    ['corpus files that xz -l lists', () => corpus.listed],
    ['corpus files that xz -l refuses', () => corpus.refused],
  ];
  for (const mode of kModes) {
    for (const [name, names] of sets) {
      test(`${mode.join(' ')}: ${name}`, T, () => assertSameAsXz([...mode, ...names()]));
    }
    for (const [name, names] of corpusSets) {
      test(`${mode.join(' ')}: ${name}`, { ...T, skip: NO_CORPUS }, async () => {
        assert.ok(names().length > 0);
        await assertSameAsXz([...mode, ...names()]);
      });
    }
  }
});

describe('corpus files tested on their own', { skip: NO_CORPUS }, () => {
  test(`${HUGE}: listed as xz lists it, its sizes past 2^53 exact`, T, async () => {
    for (const mode of kModes) await assertSameAsXz([...mode, HUGE]);
  });

  test(`${COUNT}: refused as corrupt where xz runs out of memory`, T, () => {
    for (const mode of kModes) {
      const ours = kelvarin([...mode, COUNT], { cwd: dir });
      const theirs = xzInDir([...mode, COUNT]);
      assert.equal(ours.stdout.toString(), theirs.stdout);
      assert.equal(ours.status, theirs.status);
      assert.equal(ours.stderr, `kelvarin: ${COUNT}: Compressed data is corrupt\n`);
    }
  });
});

// Indexes whose sizes are huge but valid, or just past what the format allows. Each file is
// made of copies of one block that xz made, its index record claiming `size` decoded bytes; a
// block's `header` (a function of the block) gives the sizes its header records, true for the
// block's own figures. A file's streams follow one another; `sparse` makes a file whose one block
// holds that many bytes of compressed data, as a hole.
const kVliMax = 2n ** 63n - 1n;
const HUGE_INDEXES = [
  ['a block of 2^53 + 1 bytes', { streams: [[{ size: 2n ** 53n + 1n }]] }],
  ['a block of 2^62 bytes whose header agrees',
    { streams: [[{ size: 2n ** 62n, header: () => ({ uncompressedSize: true }) }]] }],
  ['a block of 2^63 - 1 bytes with both sizes in its header',
    { streams: [[{ size: kVliMax, header: () => ({ compressedSize: true, uncompressedSize: true }) }]] }],
  ['an index that claims 5.3 EiB over several blocks and streams',
    { streams: [[{ size: 1000n }, { size: 6148914691236517206n }], [{ size: 100n }]] }],
  ['two blocks that pass 2^53 only together',
    { streams: [[{ size: 2n ** 52n + 3n }, { size: 2n ** 52n + 5n }]] }],
  ['streams that add up to exactly 2^63 - 1', { streams: [[{ size: 2n ** 62n }], [{ size: 2n ** 62n - 1n }]] }],
  ['streams that add up to 2^63: refused, as liblzma refuses them',
    { streams: [[{ size: 2n ** 62n }], [{ size: 2n ** 62n }]] }],
  ['three streams of 2^63 - 1 bytes each', { streams: [[{ size: kVliMax }], [{ size: kVliMax }], [{ size: kVliMax }]] }],
  ['a header one byte over its index record, past 2^53 (-lv lists it, -lvv does not)',
    { streams: [[{ size: 2n ** 53n + 1n, header: () => ({ uncompressedSize: 2n ** 53n + 2n }) }]] }],
  ['a header of 2^63 - 1 bytes over a record one less',
    { streams: [[{ size: kVliMax - 1n, header: () => ({ uncompressedSize: kVliMax }) }]] }],
  ['a small header size under a record of 2^62 bytes',
    { streams: [[{ size: 2n ** 62n, header: () => ({ uncompressedSize: 1000 }) }]] }],
  ['a header compressed size one over the index, under a record of 2^62 bytes',
    { streams: [[{ size: 2n ** 62n, header: (b) => ({ compressedSize: b.data.length + 1 }) }]] }],
  ['a sparse 2 TiB block of 2^62 + 7 bytes with both sizes in its header',
    { sparse: 2 ** 41 + 12, size: 2n ** 62n + 7n }],
];

// Several of those files at once: totals past 2^53, past 2^63 and, as xz's 64-bit sums wrap,
// past 2^64; and a refused file among listed ones.
const HUGE_SETS = [
  ['three files of 2^63 - 1 bytes', [2, 2, 2]],
  ['files past 2^63 together, one of them refused', [5, 6, 0, 12, 3]],
];

// A one-stream file of one block: the header that `base` has, with both sizes recorded, then
// `dataSize` bytes of compressed data as a hole, a CRC32 check and the index claiming `size`.
// Only the header, the check and the index are ever read.
function writeSparseBlockFile(file, base, dataSize, size) {
  const fields = forge.parseBlockHeader(base.header);
  const header = forge.blockHeader({ compressedSize: dataSize, uncompressedSize: size,
    filterFlags: fields.filterFlags, filterCount: (fields.flags & 0x03) + 1 });
  const check = fx.CHECK.crc32;
  const idx = fx.index([{ unpaddedSize: header.length + dataSize + 4, uncompressedSize: size }]);
  const checkAt = 12 + header.length + Math.ceil(dataSize / 4) * 4;
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, Buffer.concat([fx.streamHeader(check), header]), 0, 12 + header.length, 0);
    const tail = Buffer.concat([Buffer.from([1, 2, 3, 4]), idx, fx.streamFooter(check, idx.length)]);
    fs.writeSync(fd, tail, 0, tail.length, checkAt);
  } finally {
    fs.closeSync(fd);
  }
}

describe('indexes whose sizes are huge, byte for byte as xz lists them', { concurrency: true }, () => {
  const name = (i) => `huge-${i}.xz`;
  before(() => {
    const [base] = forge.parse(fx.xz(['-C', 'crc64'], Buffer.from('a few bytes\n')));
    const block = base.blocks[0];
    for (const [i, [, row]] of HUGE_INDEXES.entries()) {
      const file = path.join(dir, name(i));
      if (row.sparse) {
        writeSparseBlockFile(file, block, row.sparse, row.size);
        continue;
      }
      const streams = row.streams.map((blocks) => ({
        ...base,
        blocks: blocks.map(({ size, header }) => {
          const copy = { ...block, uncompressedSize: size };
          return header ? forge.withHeaderSizes(copy, header(block)) : copy;
        }),
      }));
      fs.writeFileSync(file, forge.write(streams));
    }
  });

  const cases = [
    ...HUGE_INDEXES.map(([label], i) => [label, [name(i)]]),
    ...HUGE_SETS.map(([label, rows]) => [label, rows.map(name)]),
  ];
  for (const [label, names] of cases) {
    test(label, T, () => Promise.all(kModes.map((mode) => assertSameAsXz([...mode, ...names]))));
  }
});

// The two cases write files of their own and measure children of their own, so they run side
// by side.
describe('an index of millions of records', { concurrency: true }, () => {
  const MiB = 1024 * 1024;
  const BIN = path.join(__dirname, '..', 'bin', 'kelvarin.js');

  test('-lv and --robot -lv list 1 M records byte for byte as xz, in a bounded memory', T, async () => {
    const file = path.join(dir, 'million.xz');
    writeLargeIndex(file, { count: 1_000_000, unpaddedSize: 21, uncompressedSize: 300 });
    try {
      const modes = [['-lv'], ['--robot', '-lv']];
      const runs = await Promise.all(modes.map((mode) => Promise.all([
        runMeasuredAsync([BIN, ...mode, 'million.xz'], { cwd: dir }),
        spawnAsync('xz', [...mode, 'million.xz'], { cwd: dir }),
      ])));
      for (const [i, mode] of modes.entries()) {
        const [ours, theirs] = runs[i];
        assert.equal(ours.status, theirs.status);
        assert.ok(ours.stdout.equals(theirs.stdout), mode.join(' '));
        // The output is about 100 MB; the lines are written as they are made.
        assert.ok(!rssBoundsHold || ours.peak < 200 * MiB, `${mode.join(' ')}: peak RSS ${ours.peak / MiB} MiB`);
      }
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  test('-t refuses a file of 20 M records whose blocks are a hole as xz does, in little memory', T, async () => {
    const file = path.join(dir, 'hole.xz');
    writeLargeIndex(file, { count: 20_000_000 });
    try {
      const [ours, theirs] = await Promise.all([
        runMeasuredAsync([BIN, '-t', 'hole.xz'], { cwd: dir }),
        spawnAsync('xz', ['-t', 'hole.xz'], { cwd: dir, encoding: 'utf8' }),
      ]);
      assert.equal(ours.status, theirs.status);
      assert.equal(ours.stderr, theirs.stderr.replace(/^xz: /gm, 'kelvarin: '));
      // Reading the index as objects took 3.8 GB; sequential decoding fails at the first block.
      assert.ok(!rssBoundsHold || ours.peak < 120 * MiB, `peak RSS ${ours.peak / MiB} MiB`);
    } finally {
      fs.rmSync(file, { force: true });
    }
  });
});

describe('the table of -l', () => {
  const sets = [
    ['one file', ['one.xz']],
    ['a file of several streams and padding', ['cat.xz']],
    ['several files with totals', ['one.xz', 'small.xz', 'blocks.xz', 'random.xz', 'cat.xz']],
    ['corpus files: empty streams, no check, an unknown check', ['good-0catpad-empty.xz',
      'good-1-check-none.xz', 'unsupported-check.xz', 'bad-1-block_header-3.xz']],
  ];
  for (const [name, names] of sets) {
    const skip = names.some(fromCorpus) && NO_CORPUS;
    test(`${name}: the same lines as xz -l`, { ...T, skip }, () => {
      const run = kelvarin(['-l', ...names], { cwd: dir });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout.toString(), xzInDir(['-l', ...names]).stdout);
    });
  }
});

// The stream rows of `kelvarin -lv` for one file, as arrays of fields.
function verboseStreamRows(output) {
  const lines = output.split('\n');
  const start = lines.findIndex((line) => line.startsWith('    Stream    Blocks'));
  const rows = [];
  for (let i = start + 1; i < lines.length && /^ +\d/.test(lines[i]); i++) {
    rows.push(lines[i].trim().split(/ +/));
  }
  return rows;
}

describe('-lv', () => {
  for (const name of ['one.xz', 'cat.xz', 'blocks.xz', 'good-0catpad-empty.xz', 'unsupported-check.xz']) {
    const skip = fromCorpus(name) && NO_CORPUS;
    test(`${name}: per-stream figures equal xz --robot -lvv`, { ...T, skip }, () => {
      const run = kelvarin(['-lv', name], { cwd: dir });
      assert.equal(run.status, 0, run.stderr);
      const robot = xzInDir(['--robot', '-lvv', name]);
      const expected = robot.stdout.split('\n').filter((line) => line.startsWith('stream\t'))
        .map((line) => line.split('\t').slice(1));
      assert.deepEqual(verboseStreamRows(run.stdout.toString()), expected);
    });
  }

  test('the file and totals blocks read as xz -lv writes them', T, () => {
    const names = ['one.xz', 'cat.xz'];
    const ours = kelvarin(['-lv', ...names], { cwd: dir }).stdout.toString();
    assert.equal(ours, xzInDir(['-lv', ...names]).stdout);
  });

  test('the file line of xz --robot -l agrees with the -lv figures', T, () => {
    const ours = kelvarin(['-lv', 'cat.xz'], { cwd: dir }).stdout.toString();
    const [, streams, blocks, compressed, uncompressed, , check, padding] =
      xzInDir(['--robot', '-l', 'cat.xz']).stdout.split('\n').find((l) => l.startsWith('file\t')).split('\t');
    const field = (label) => new RegExp(`^  ${label}: +(.*)$`, 'm').exec(ours)[1];
    assert.equal(field('Streams'), streams);
    assert.equal(field('Blocks'), blocks);
    assert.match(field('Compressed size'), new RegExp(`\\(${compressed} B\\)$`));
    assert.match(field('Uncompressed size'), new RegExp(`\\(${uncompressed} B\\)$`));
    assert.equal(field('Check').replace(/, /g, ','), check);
    assert.equal(field('Stream Padding'), `${padding} B`);
  });
});

describe('files that cannot be listed', () => {
  test('errors are reported and the other files still listed', T, () => {
    const names = ['text.xz', 'one.xz', 'cut.xz', 'missing.xz', 'nothing.xz'];
    const run = kelvarin(['-l', ...names], { cwd: dir });
    assert.equal(run.status, 1);
    assert.equal(run.stdout.toString(), xzInDir(['-l', 'one.xz']).stdout);
    assert.equal(run.stderr, [
      'kelvarin: text.xz: File format not recognized',
      'kelvarin: cut.xz: Compressed data is corrupt',
      'kelvarin: missing.xz: No such file or directory',
      'kelvarin: nothing.xz: File is empty',
      '',
    ].join('\n'));
    // The same verdicts as xz, which words them the same way.
    const theirs = xzInDir(['-l', ...names]).stderr.replace(/^xz: /gm, 'kelvarin: ');
    assert.equal(run.stderr, theirs);
  });

  test('a directory is skipped with a warning', T, () => {
    const run = kelvarin(['-l', 'folder.xz'], { cwd: dir });
    assert.deepEqual([run.status, run.stderr], [2, 'kelvarin: folder.xz: Is a directory, skipping\n']);
  });

  test('standard input cannot be listed', T, () => {
    for (const args of [['-l'], ['-l', '-']]) {
      const run = kelvarin(args, { cwd: dir, input: fs.readFileSync(path.join(dir, 'one.xz')) });
      assert.equal(run.status, 1);
      assert.equal(run.stderr, 'kelvarin: --list does not support reading from standard input\n');
    }
  });
});
