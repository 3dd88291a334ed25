// The fuzzing of the block layer: files that xz makes (several streams, every check, blocks
// with and without sizes in their headers, stream padding, many small blocks) forged by
// fuzz/block-forger.js and run through every parallel path by fuzz/block-paths.js, each
// compared with decoding with one thread. Every few cases also compress data with threads and
// a block size (incompressible, half-compressible and compressible data, block sizes where a
// block of random data is only just stored or only just compressed) through every path, each
// compared with xz's bytes. Seeded: case n of seed s is the same file on every run, so a
// finding is replayed by its seed and case number.
'use strict';

const { execFileSync } = require('node:child_process');
const { forgeFile, makeRandom } = require('./block-forger');
const { compare, compareEncoding } = require('./block-paths');
const { noisyText: sample, mixedData, noise } = require('../test/helpers/samples');

const xz = (input, args) => execFileSync('xz', ['-c', ...args], { input, maxBuffer: 1 << 30 });

// The files the forgeries start from, as [name, bytes]. Each is large enough that decoding with
// four threads splits it into several jobs.
function baseFiles() {
  const data = sample(1200000, 7);
  const part = data.subarray(0, 600000);
  return [
    ['CRC64 blocks with sizes', xz(data, ['-6', '-T2', '--block-size=150000'])],
    ['CRC32 blocks without sizes', xz(data, ['-1', '-T1', '--block-size=125000', '-C', 'crc32'])],
    ['SHA-256 and None streams with padding', Buffer.concat([
      xz(part, ['-6', '-T2', '--block-size=100000', '-C', 'sha256']),
      Buffer.alloc(8),
      xz(part, ['-1', '-T1', '--block-size=150000', '-C', 'none']),
      Buffer.alloc(4),
    ])],
    ['many small blocks', xz(data, ['-1', '-T2', '--block-size=1000'])],
    ['three streams, sizes in the first only', Buffer.concat([
      xz(part, ['-6', '-T2', '--block-size=120000']),
      xz(part, ['-1', '-T1', '--block-size=150000', '-C', 'crc32']),
      xz(part.subarray(0, 300000), ['-0', '-T1', '--block-size=60000']),
    ])],
  ];
}

// Case `n` of `seed`: the base file and the forged bytes, with what was done to them.
function caseOf(bases, seed, n) {
  const random = makeRandom((seed ^ Math.imul(n + 1, 0x9e3779b1)) >>> 0);
  const [baseName, base] = bases[random.int(bases.length)];
  const [bytes, what] = forgeFile(base, random);
  return { name: `${baseName}: ${what}`, bytes };
}

const KiB = 1024;
const MiB = 1024 * KiB;

// The block size from which a block of random data at presets 0 and 1 no longer fits the
// threaded encoder's buffer, by check: LZMA2 cuts such data into chunks a little shorter than
// the 64 KiB that the buffer's bound reckons with, and the room that the bound leaves over for
// the header and the check runs out near these sizes.
const kStoredFrom = { sha256: 10 * MiB, crc64: 16 * MiB, crc32: 17 * MiB, none: 18 * MiB };

// Data of `length` bytes of `kind`: random, random with `tweaks` short runs that compress a
// little (which move a block's size by a few bytes), runs of random and of text in turn, or
// text-like data.
function encodingData(random, kind, length) {
  const seed = random.int(2 ** 31) + 1;
  if (kind === 'incompressible') {
    const data = noise(length, seed);
    for (let i = random.int(12); i > 0; i--) {
      const at = random.int(Math.max(1, length - 64));
      data.fill(0x61 + random.int(26), at, Math.min(length, at + 8 + random.int(40)));
    }
    return data;
  }
  if (kind === 'half') {
    const data = noise(length, seed);
    const run = 1 + random.int(MiB);
    for (let at = random.int(run); at < length; at += 2 * run) {
      mixedData(Math.min(run, length - at), seed + at).copy(data, at);
    }
    return data;
  }
  return random.int(2) === 0 ? mixedData(length, seed) : sample(length, seed);
}

// Encoding case `n` of `seed`: { name, data, settings } for compareEncoding. A third of the
// cases take random data at block sizes near where such blocks stop fitting the buffer, of at
// most `edgeMax` bytes; the rest smaller blocks of every kind of data.
function encodeCaseOf(seed, n, { edgeMax = Infinity } = {}) {
  const random = makeRandom((seed ^ Math.imul(n + 1, 0x85ebca6b) ^ 0x5bd1e995) >>> 0);
  const filters = random.int(4) === 0 ? [random.pick(['x86', 'arm', 'sparc'])] : [];
  const threads = 2 + random.int(7);
  // The checks whose edge is within edgeMax.
  const edges = Object.keys(kStoredFrom).filter((name) => kStoredFrom[name] * 0.85 <= edgeMax);
  let check;
  let kind;
  let blockSize;
  let length;
  let preset;
  if (random.int(3) === 0 && edges.length > 0) {
    check = random.pick(edges);
    kind = random.int(4) === 0 ? 'half' : 'incompressible';
    blockSize = Math.floor(Math.min(edgeMax, kStoredFrom[check] * (0.85 + 0.3 * random())));
    length = blockSize + random.int(Math.floor(blockSize / 3));
    preset = random.int(2);
  } else {
    check = random.pick(['crc64', 'crc32', 'sha256', 'none']);
    kind = random.pick(['incompressible', 'half', 'compressible']);
    blockSize = Math.floor(16 * KiB * 2 ** (random() * 7));
    length = random.int(Math.min(4 * MiB, 3 * blockSize));
    preset = random.pick([0, 0, 1, 1, 2, 6]);
  }
  const writeSize = 1 + random.int(random.int(2) === 0 ? 70000 : 3 * MiB);
  const settings = { threads, preset, check, blockSize, filters, writeSize };
  const data = encodingData(random, kind, length);
  const name = `compress ${length} bytes ${kind}, threads ${threads}, preset ${preset}, ` +
    `check ${check}, blockSize ${blockSize}${filters.length > 0 ? `, ${filters[0]}` : ''}`;
  return { name, data, settings };
}

// Runs cases from `first` on while `more(n)` says so; the command line runs on every
// `cliEvery`-th case, and every `encodeEvery`-th case (none when 0) compresses too, with blocks
// of random data of at most `edgeMax` bytes. `onStart(n, case)` hears of each case before it
// runs and `onCase(n, case, one, found)` after, with one thread's outcome and the differences
// found.
async function run({ seed, first = 0, more, dir, cliEvery = 1, encodeEvery = 0, edgeMax, onStart,
  onCase }) {
  const bases = baseFiles();
  let n = first;
  for (; more(n); n++) {
    const item = caseOf(bases, seed, n);
    const encoding = encodeEvery > 0 && n % encodeEvery === 0
      ? encodeCaseOf(seed, n, { edgeMax }) : null;
    if (encoding !== null) item.name += `; ${encoding.name}`;
    if (onStart !== undefined) onStart(n, item);
    const cli = n % cliEvery === 0;
    const { one, found } = await compare(item.bytes, { dir, cli });
    if (encoding !== null) {
      found.push(...(await compareEncoding(encoding.data, encoding.settings, { dir, cli })).found);
    }
    onCase(n, item, one, found);
  }
  return n - first;
}

// The command that replays case `n` of `seed`.
function replayLine(seed, n) {
  return `node scripts/fuzz-js.js --seed ${seed} --case ${n}`;
}

module.exports = { baseFiles, caseOf, encodeCaseOf, run, replayLine, sample };
