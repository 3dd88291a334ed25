// `node bench/random-access.js [--size MiB] [--rounds N]`: 1 MiB reads at random positions
// through open() against decoding one block alone with decodeRun, from memory, on generated
// text compressed by `xz -T0 --block-size=1MiB -1` (1024 MiB by default, kept in bench/.work/).
// Rounds are interleaved: each round times one block decoded alone, a read of exactly that
// block, then one random read for each thread count, and each ratio is taken within its round.
// Prints the figures; asserts nothing.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');

const { open } = require('..');
const { decodeRun, SliceOutput } = require('../lib/blocks/runs');
const { decoderOptions } = require('../lib/options');
const { summary } = require('./stats');

const MiB = 1024 * 1024;
const READ_SIZE = MiB;
const THREADS = [1, 2];
const WARM_UP_ROUNDS = 3;
const workDir = path.join(__dirname, '.work');

function parseArgs(argv) {
  const value = (name, fallback) => {
    const at = argv.indexOf(name);
    if (at === -1) return fallback;
    const n = Number(argv[at + 1]);
    if (!Number.isInteger(n) || n < 2) throw new Error(`${name} takes an integer of at least 2`);
    return n;
  };
  return { sizeMiB: value('--size', 1024), rounds: value('--rounds', 50) };
}

// A seeded generator, so that every run makes the same data and positions.
const prng = require('../test/helpers/samples').makeRandom;

// Fairly compressible text: words from a made-up vocabulary, the frequent ones far more likely.
function* textChunks(sizeMiB) {
  const random = prng(1);
  const words = [];
  for (let i = 0; i < 4096; i++) {
    let word = '';
    const length = 2 + Math.floor(random() * 9);
    for (let j = 0; j < length; j++) word += String.fromCharCode(0x61 + Math.floor(random() * 26));
    words.push(Buffer.from(word + (random() < 0.1 ? '.\n' : ' ')));
  }
  for (let n = 0; n < sizeMiB; n++) {
    const chunk = Buffer.allocUnsafe(MiB);
    let at = 0;
    while (at < MiB) {
      const r = random();
      const word = words[Math.floor(r * r * words.length)];
      at += word.copy(chunk, at);
    }
    yield chunk;
  }
}

// The compressed data file, made once per size and then reused.
async function dataFile(sizeMiB) {
  const file = path.join(workDir, `random-access-${sizeMiB}MiB.xz`);
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(workDir, { recursive: true });
  const partial = `${file}.partial`;
  const out = fs.openSync(partial, 'w');
  const xz = spawn('xz', ['-T0', '--block-size=1MiB', '-1', '-c'], {
    stdio: ['pipe', out, 'inherit'],
  });
  for (const chunk of textChunks(sizeMiB)) {
    if (!xz.stdin.write(chunk)) await once(xz.stdin, 'drain');
  }
  xz.stdin.end();
  const [code] = await once(xz, 'exit');
  fs.closeSync(out);
  if (code !== 0) throw new Error(`xz exited with ${code}`);
  fs.renameSync(partial, file);
  return file;
}

const now = () => process.hrtime.bigint();
const millis = (start) => Number(now() - start) / 1e6;

// The milliseconds that decodeRun takes over one block whose bytes are already in memory.
function timeDecodeBlock(bytes, stream, block, nativeOptions) {
  const target = Buffer.allocUnsafeSlow(block.uncompressedSize);
  return new Promise((resolve, reject) => {
    const start = now();
    const output = new SliceOutput(target, 0, block.uncompressedSize);
    decodeRun({ bytes, offset: 0, stream, records: [block], output, nativeOptions }, (error) => {
      const elapsed = millis(start);
      if (error) reject(error);
      else resolve(elapsed);
    });
  });
}

function readBlock(fd, block) {
  const bytes = Buffer.allocUnsafeSlow(block.totalSize);
  fs.readSync(fd, bytes, 0, bytes.length, block.compressedOffset);
  return bytes;
}

// The figures of a run: decodeRun's times; the times of reading the same block whole, which
// shows what a read costs beyond its decoding; and for each thread count the times of random
// reads, the blocks each touched, and the ratios to the same round's decodeRun.
async function measure({ sizeMiB, rounds }) {
  const file = await dataFile(sizeMiB);
  const openStart = now();
  const files = [];
  for (const threads of THREADS) files.push(await open(file, { threads }));
  const openMillis = millis(openStart) / THREADS.length;
  const { size, streams, blocks } = files[0];
  const nativeOptions = decoderOptions({}).native;
  const fd = fs.openSync(file, 'r');
  const random = prng(2);
  const buffer = Buffer.allocUnsafe(READ_SIZE);
  const decodes = [];
  const aligned = { millis: [], ratios: [] };
  const reads = THREADS.map(() => ({ millis: [], ratios: [], blocks: 0 }));
  try {
    for (let round = 0; round < WARM_UP_ROUNDS + rounds; round++) {
      const block = blocks[Math.floor(random() * blocks.length)];
      const bytes = readBlock(fd, block);
      const decode = await timeDecodeBlock(bytes, streams[block.stream - 1], block, nativeOptions);
      const alignedStart = now();
      await files[0].read(buffer, 0, block.uncompressedSize, block.uncompressedOffset);
      const alignedMillis = millis(alignedStart);
      const position = Math.floor(random() * (size - READ_SIZE));
      const touched = blocks.filter((b) => b.uncompressedOffset < position + READ_SIZE &&
        b.uncompressedOffset + b.uncompressedSize > position).length;
      const times = [];
      for (const f of files) {
        const start = now();
        await f.read(buffer, 0, READ_SIZE, position);
        times.push(millis(start));
      }
      if (round < WARM_UP_ROUNDS) continue;
      decodes.push(decode);
      aligned.millis.push(alignedMillis);
      aligned.ratios.push(alignedMillis / decode);
      times.forEach((time, i) => {
        reads[i].millis.push(time);
        reads[i].ratios.push(time / decode);
        reads[i].blocks += touched;
      });
    }
  } finally {
    fs.closeSync(fd);
    for (const f of files) await f.close();
  }
  return {
    file,
    compressedSize: fs.statSync(file).size,
    size,
    blockCount: blocks.length,
    rounds,
    openMillis,
    decodeRun: summary(decodes),
    wholeBlock: { millis: summary(aligned.millis), ratio: summary(aligned.ratios) },
    reads: THREADS.map((threads, i) => ({
      threads,
      millis: summary(reads[i].millis),
      ratio: summary(reads[i].ratios),
      blocksPerRead: reads[i].blocks / rounds,
    })),
  };
}

function format(figures) {
  const ms = ({ median, min, max }) =>
    `median ${median.toFixed(2)} ms (${min.toFixed(2)}-${max.toFixed(2)})`;
  const ratio = ({ median, min, max }) =>
    `${median.toFixed(2)}x (${min.toFixed(2)}x-${max.toFixed(2)}x)`;
  const lines = [
    `data: ${figures.size / MiB} MiB of text in ${figures.blockCount} blocks, ` +
      `${(figures.compressedSize / MiB).toFixed(1)} MiB compressed (xz -T0 --block-size=1MiB -1)`,
    `rounds: ${figures.rounds}, after ${WARM_UP_ROUNDS} not counted`,
    `open(): ${figures.openMillis.toFixed(2)} ms`,
    `decodeRun, one 1 MiB block from memory: ${ms(figures.decodeRun)}`,
    `read of that same block whole, threads 1: ${ms(figures.wholeBlock.millis)}; ` +
      `ratio to decodeRun ${ratio(figures.wholeBlock.ratio)}`,
  ];
  for (const read of figures.reads) {
    lines.push(
      `read of 1 MiB at a random position, threads ${read.threads}: ${ms(read.millis)}, ` +
        `${read.blocksPerRead.toFixed(2)} blocks a read; ratio to decodeRun ${ratio(read.ratio)}`,
    );
  }
  return lines.join('\n');
}

// With --json, the figures as one JSON line, for bench/run.js.
async function main() {
  const args = process.argv.slice(2);
  const json = args.includes('--json');
  const figures = await measure(parseArgs(args.filter((a) => a !== '--json')));
  console.log(json ? JSON.stringify(figures) : format(figures));
}

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}

module.exports = { measure, format };
