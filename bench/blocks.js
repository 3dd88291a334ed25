// The benchmark rows of multi-block files: decoding with threads (one-shot and piped from a
// file) against liblzma decoding alone and against its own multi-threaded decoder, decoding tiny
// blocks with threads against one thread, encoding with a block size against C with the same
// barriers, and the command line's -d -T4 and -T8 and threaded compression against xz's.
// Each comparison has the shape bench/run.js times: one C figure per round and our paths right
// after it.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { xzFile, prefixFile, MiB } = require('./corpus');
const { now, seconds } = require('./native-paths');
const { summary } = require('./stats');
const kelvarin = require('..');
const api = require('./api-paths');

const cliFile = path.join(__dirname, '..', 'bin', 'kelvarin.js');

// The whole corpus compressed by xz in blocks of `blockSize` with every core, as xz 5.6 and
// later do by default.
function blocksFile(corpus, blockSize) {
  const file = `${corpus.files.all}.blocks${blockSize}.xz`;
  xzFile(corpus.files.all, file, ['-6', '-T0', `--block-size=${blockSize}`, '-k']);
  return file;
}

// createUnxz({ threads }) fed by a file read stream, into a sink that counts the bytes.
async function pipedFromFile(file, threads) {
  let outBytes = 0;
  const sink = new Writable({
    write(chunk, encoding, callback) {
      outBytes += chunk.length;
      callback();
    },
  });
  const start = now();
  await pipeline(fs.createReadStream(file), kelvarin.createUnxz({ threads }), sink);
  return { seconds: seconds(start), outBytes };
}

// The comparisons, for bench/run.js. `blockSize` is 4 MiB for full runs; quick runs, on a small
// corpus, use smaller blocks so that there are still several per thread.
function comparisons(corpus, settings, runDriver) {
  const cache = {};
  const load = (key, file) => (cache[key] ??= fs.readFileSync(file));
  const blockSize = settings.quick ? 256 * 1024 : 4 * MiB;
  const file = blocksFile(corpus, blockSize);
  const input = load(`all.blocks${blockSize}`, file);
  const bytes = corpus.sizes.all;
  const group = `decode, ${blockSize / 1024} KiB blocks`;
  const cores = os.availableParallelism();
  const list = [
    {
      group,
      window: 0,
      bytes,
      c: async () => (await runDriver('decode', file, 0)).seconds,
      paths: [
        { path: 'unxz T4', note: 'vs C on one thread', run: () => api.oneShotAsync('unxz', input, { threads: 4 }), target: 3.3 },
        {
          path: 'unxz T8',
          note: 'vs C on one thread',
          run: () => api.oneShotAsync('unxz', input, { threads: 8 }),
          target: cores >= 8 ? 5.5 : null,
        },
        {
          path: 'createUnxz T4',
          note: 'from a file, vs C on one thread',
          run: () => pipedFromFile(file, 4),
          target: 3,
        },
      ],
    },
    {
      group,
      window: MiB,
      threads: 4,
      bytes,
      c: async () => (await runDriver('decode-mt', file, MiB, 4)).seconds,
      paths: [
        { path: 'unxz T4', note: "vs liblzma's decoder on 4 threads", run: () => api.oneShotAsync('unxz', input, { threads: 4 }), target: 0.95 },
      ],
    },
  ];

  // Tiny blocks: text in blocks of 64 bytes, as `xz -T8 --block-size=64` writes them, where a
  // decoder's set-up and its pool steps cost far more than a block's data. The reference is the
  // same call on one thread: threads must never make it slower than 1.2 times that (a ratio of
  // at least 0.83 in the table, whose reference column is then unxz T1, not C).
  const smallLength = settings.quick ? 640000 : 6400000;
  const smallSource = prefixFile(corpus.files.text, smallLength);
  const smallFile = `${smallSource}.blocks64.xz`;
  xzFile(smallSource, smallFile, ['-6', '-T8', '--block-size=64']);
  const small = load(`text.first${smallLength}.blocks64`, smallFile);
  list.push({
    group: `decode, ${smallLength / 64} blocks of 64 B`,
    window: 0,
    bytes: smallLength,
    c: async () => (await api.oneShotAsync('unxz', small, { threads: 1 })).seconds,
    paths: [
      {
        path: 'unxz T4',
        note: 'vs unxz T1, not C',
        run: () => api.oneShotAsync('unxz', small, { threads: 4 }),
        target: 0.83,
      },
    ],
  });

  const length = settings.encodeBytes[1];
  const source = prefixFile(corpus.files.text, length);
  const text = load(`text.first${length}`, source);
  const encodeBlock = Math.max(Math.floor(length / 8), 64 * 1024);
  list.push({
    group: `encode -1 text, ${encodeBlock / 1024} KiB blocks`,
    window: 0,
    bytes: length,
    c: async () => (await runDriver('encode-blocks', source, 1, 1, encodeBlock)).seconds,
    paths: [
      { path: 'xzSync blockSize', run: () => api.oneShotSync('xzSync', text, { preset: 1, blockSize: encodeBlock }), target: 0.98 },
      { path: 'createXz blockSize', note: '64 KiB writes', run: () => api.piping('createXz', text, 64 * 1024, { preset: 1, blockSize: encodeBlock }), target: 0.98 },
    ],
  });
  return list;
}

// Whole processes on the corpus repeated to `size` bytes, in 4 MiB blocks: `kelvarin -dc -T4`
// and `-T8` against `xz` with the same options, each writing to /dev/null, into a pipe read by
// cat, and to a file. Runs of xz and ours alternate, at least five of each, since other work
// on the machine moves single figures.
function commandLine(corpus, rounds, size) {
  const dir = path.dirname(corpus.files.all);
  const raw = repeatedFile(corpus, size);
  const blockSize = size >= 64 * MiB ? 4 * MiB : 256 * 1024;
  const file = `${raw}.blocks${blockSize}.xz`;
  xzFile(raw, file, ['-6', '-T0', `--block-size=${blockSize}`, '-k']);
  const output = path.join(dir, 'decoded.out');
  const quote = (word) => `'${word.replace(/'/g, "'\\''")}'`;
  const sinks = {
    '/dev/null': '> /dev/null',
    'a pipe': '| cat > /dev/null',
    'a file': `> ${quote(output)}`,
  };
  const time = (command, sink) => {
    fs.rmSync(output, { force: true });
    const start = process.hrtime.bigint();
    const script = `set -o pipefail; ${command.map(quote).join(' ')} ${sink}`;
    const result = spawnSync('/bin/bash', ['-c', script], { stdio: ['ignore', 'ignore', 'pipe'] });
    if (result.status !== 0) throw new Error(`${script} failed: ${result.stderr}`);
    return Number(process.hrtime.bigint() - start) / 1e9;
  };
  const pairs = Math.max(rounds, 5);
  const rows = [];
  for (const threads of [4, 8]) {
    for (const [name, sink] of Object.entries(sinks)) {
      const args = ['-d', '-c', `-T${threads}`, file];
      const xz = [];
      const ours = [];
      for (let round = 0; round < pairs; round++) {
        xz.push(time(['xz', ...args], sink));
        ours.push(time([process.execPath, cliFile, ...args], sink));
      }
      rows.push({
        label: `decompress -T${threads} to ${name}, ${size / MiB} MiB in ${blockSize / 1024} KiB blocks`,
        xzSeconds: summary(xz),
        oursSeconds: summary(ours),
        timeRatio: summary(ours.map((s, r) => s / xz[r])),
        target: { atMost: 1.05 },
      });
    }
  }
  fs.rmSync(output, { force: true });
  return rows;
}

// The corpus repeated to `size` bytes, made once.
function repeatedFile(corpus, size) {
  const raw = path.join(path.dirname(corpus.files.all), `repeated${size}.bin`);
  if (!fs.existsSync(raw) || fs.statSync(raw).size !== size) {
    const all = fs.readFileSync(corpus.files.all);
    const fd = fs.openSync(raw, 'w');
    for (let written = 0; written < size; written += all.length) {
      fs.writeSync(fd, all, 0, Math.min(all.length, size - written));
    }
    fs.closeSync(fd);
  }
  return raw;
}

// The command line's threaded compression, to be timed against xz's: -T4 -6 of `size` bytes
// (the default block size, three dictionaries), and -T4 with small blocks of a quarter of it,
// where each block's set-up counts most. Both write xz's bytes.
function compressJobs(corpus, size) {
  const file = repeatedFile(corpus, size);
  const small = prefixFile(file, size / 4);
  return [
    { label: `compress -T4 -6, ${size / MiB} MiB`, args: ['-z', '-c', '-6', '-T4', file],
      target: { atMost: 1.02 } },
    { label: `compress -T4 -6 --block-size=256KiB, ${size / 4 / MiB} MiB`,
      args: ['-z', '-c', '-6', '-T4', '--block-size=256KiB', small], target: { atMost: 1.03 } },
  ];
}

module.exports = { comparisons, commandLine, compressJobs };
