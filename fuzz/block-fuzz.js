// The fuzzing of the block layer: files that xz makes (several streams, every check, blocks
// with and without sizes in their headers, stream padding, many small blocks) forged by
// fuzz/block-forger.js and run through every parallel path by fuzz/block-paths.js, each
// compared with decoding with one thread. Seeded: case n of seed s is the same file on every
// run, so a finding is replayed by its seed and case number.
'use strict';

const { execFileSync } = require('node:child_process');
const { forgeFile, makeRandom } = require('./block-forger');
const { compare } = require('./block-paths');
const { noisyText: sample } = require('../test/helpers/samples');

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

// Runs cases from `first` on while `more(n)` says so; the command line runs on every
// `cliEvery`-th case. `onStart(n, case)` hears of each case before it runs and
// `onCase(n, case, one, found)` after, with one thread's outcome and the differences found.
async function run({ seed, first = 0, more, dir, cliEvery = 1, onStart, onCase }) {
  const bases = baseFiles();
  let n = first;
  for (; more(n); n++) {
    const item = caseOf(bases, seed, n);
    if (onStart !== undefined) onStart(n, item);
    const { one, found } = await compare(item.bytes, { dir, cli: n % cliEvery === 0 });
    onCase(n, item, one, found);
  }
  return n - first;
}

// The command that replays case `n` of `seed`.
function replayLine(seed, n) {
  return `node scripts/fuzz-js.js --seed ${seed} --case ${n}`;
}

module.exports = { baseFiles, caseOf, run, replayLine, sample };
