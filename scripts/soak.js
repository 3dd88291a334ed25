#!/usr/bin/env node
// Soak of the native module: many create/code/close cycles, then many asynchronous runs over 16
// streams at once, with resident memory and the external-memory account read every 10% of each
// phase. The run fails when either grows past a fixed bound from the first half of a phase to
// the second (see judge). Then a short version of the same soak
// runs under valgrind, which must report no definitely-lost block allocated through the module.
//
//   npm run soak                      100,000 cycles, 10,000 asynchronous runs, valgrind check
//   npm run soak -- --long            1,000,000 cycles, 100,000 runs (before a release)
//   options: --cycles N --async N (override the counts), --no-valgrind, --valgrind-only,
//            --no-bounds (readings only; used for the run under valgrind)
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const { parseArgs } = require('node:util');

const argv = process.argv.slice(2);
// --quiet leaves out the readings; the run under valgrind uses it.
const OPTIONS = {
  long: { type: 'boolean', default: false },
  cycles: { type: 'string' },
  async: { type: 'string' },
  'no-valgrind': { type: 'boolean', default: false },
  'valgrind-only': { type: 'boolean', default: false },
  'no-bounds': { type: 'boolean', default: false },
  quiet: { type: 'boolean', default: false },
};
let opts;
try {
  opts = parseArgs({ args: argv, options: OPTIONS, strict: true }).values;
} catch (err) {
  console.error(`soak: ${err.message}`);
  process.exit(2);
}

// The value of a count option, or `fallback` when it is not given.
function count(name, fallback) {
  if (opts[name] === undefined) return fallback;
  const n = Number(opts[name]);
  if (!Number.isSafeInteger(n) || n < 1) {
    console.error(`soak: --${name} takes a positive integer, not ${opts[name]}`);
    process.exit(2);
  }
  return n;
}

const CYCLES = count('cycles', opts.long ? 1_000_000 : 100_000);
const ASYNC_RUNS = count('async', opts.long ? 100_000 : 10_000);

// The readings need a full collection first, so the soak runs with --expose-gc.
if (typeof global.gc !== 'function') {
  const r = spawnSync(process.execPath, ['--expose-gc', __filename, ...argv], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

const native = require('../lib/binding');
const LANES = 16;
const MiB = 1024 * 1024;

// A stream left to the collector holds its liblzma state (2.7 MiB for a preset-0 encoder) until
// a collection finds it, and V8 learns nothing of that memory, so without help hundreds of them
// pile up between collections and the RSS readings swing by tens of MiB with the collector's
// timing. A collection every 256 cycles keeps at most a few dozen of them waiting.
const GC_EVERY = 256;

// Growth is the highest reading of the second half of a phase minus the highest reading of its
// first half: the first half absorbs the warm-up (allocator arenas, JIT, heap), and a leak,
// which grows with the count, shows as the second half rising above the first.
//
// Cycles: measured on this machine, the halves of the default soak differed by at most 1.2 MiB
// of RSS, and by 0.16 MiB in the --long soak. A leak of 128 bytes per cycle (one lost Coder, or
// a liblzma stream state) adds over 6 MiB across half of the default 100,000 cycles, hence
// 6 MiB.
// Asynchronous runs: the worker threads' allocator arenas make RSS wander more: up to 0.9 MiB
// in the default soak and 5.3 MiB in the --long one, settling by the last readings. 12 MiB
// still catches a leak of 2.5 KiB per run in the default soak (a lost Buffer or worker) and
// of 250 bytes per run in the long one; smaller per-run leaks are the valgrind check's job.
// External memory holds the Buffers that calls keep alive and stayed identical to the byte in
// every run; one held 1 KiB input per cycle would add 50 MiB, so 256 KiB is far above noise.
const RSS_BOUND = { cycles: 6 * MiB, 'async runs': 12 * MiB };
const EXTERNAL_BOUND = 256 * 1024;

const quiet = opts.quiet;
const log = (line) => {
  if (!quiet) console.log(line);
};

const encodeOptions = {
  check: native.LZMA_CHECK_CRC32,
  preset: 0,
  filters: [native.LZMA_FILTER_LZMA2],
  threads: 1,
};
const decodeOptions = { ...encodeOptions, threads: undefined, memlimit: 16 * MiB };
const text = Buffer.from('kelvarin soak: create, code, close. '.repeat(30));
const out = Buffer.alloc(8192);

// Compresses `text` with codeSync, to give the decoders something real to read.
function encodeSync(input) {
  const s = new native.LZMA(native.STREAM_ENCODE, encodeOptions);
  const [, , left] = s.codeSync(native.LZMA_RUN, input, 0, input.length, out, 0);
  const [ret, , left2] = s.codeSync(native.LZMA_FINISH, null, 0, 0, out, out.length - left);
  s.close();
  if (ret !== native.LZMA_STREAM_END) throw new Error(`encoding the sample returned ${ret}`);
  return Buffer.from(out.subarray(0, out.length - left2));
}
const sample = encodeSync(text);

const tick = () => new Promise((resolve) => setImmediate(resolve));

// Collects twice with a turn of the event loop between, so that finalizers of collected streams
// (which run after the collection) have run before memory is read.
async function reading(label, done, total) {
  for (let i = 0; i < 3; i++) {
    global.gc();
    await tick();
  }
  const m = process.memoryUsage();
  const r = { done, rss: m.rss, external: m.external };
  log(
    `${label} ${String(Math.round((100 * done) / total)).padStart(3)}%: ` +
      `rss ${(m.rss / MiB).toFixed(1)} MiB, external ${(m.external / 1024).toFixed(1)} KiB`,
  );
  return r;
}

// One cycle: a stream is made, codes once or twice, and is closed. One cycle in eight leaves its
// stream to the garbage collector instead, so that the destructor path is soaked too.
function cycle(i) {
  const dropOnly = i % 8 === 7;
  if (i % 2 === 0) {
    const s = new native.LZMA(native.STREAM_ENCODE, encodeOptions);
    s.codeSync(native.LZMA_RUN, text, 0, text.length, out, 0);
    const [ret] = s.codeSync(native.LZMA_FINISH, null, 0, 0, out, 0);
    if (ret !== native.LZMA_STREAM_END) throw new Error(`cycle ${i}: encoder returned ${ret}`);
    if (!dropOnly) s.close();
  } else {
    const s = new native.LZMA(native.STREAM_DECODE, decodeOptions);
    // A decoder of concatenated streams reports the end only once it is told no more follows.
    const [ret, , left] = s.codeSync(native.LZMA_FINISH, sample, 0, sample.length, out, 0);
    if (ret !== native.LZMA_STREAM_END || out.length - left !== text.length) {
      throw new Error(`cycle ${i}: decoder returned ${ret}`);
    }
    if (!dropOnly) s.close();
  }
}

async function cyclePhase() {
  const readings = [];
  const step = Math.max(1, Math.floor(CYCLES / 10));
  for (let i = 0; i < CYCLES; i++) {
    cycle(i);
    if ((i + 1) % step === 0) {
      readings.push(await reading('cycles', i + 1, CYCLES));
    } else if (i % GC_EVERY === GC_EVERY - 1) {
      global.gc();
      await tick();
    }
  }
  return readings;
}

// A lane keeps one stream busy at a time: it encodes `text` in 200-byte steps, or decodes the
// sample in 16-byte steps, each step one `code` run (the last ones with LZMA_FINISH), then closes
// the stream and takes a new one.
function lane(id, budget) {
  return new Promise((resolve, reject) => {
    const laneOut = Buffer.alloc(8192);
    let stream = null;
    let encoder = false;
    let offset = 0;
    let written = 0;

    function next() {
      if (budget.left <= 0) {
        if (stream !== null) stream.close();
        resolve();
        return;
      }
      budget.left--;
      if (stream === null) {
        encoder = (budget.made++ + id) % 2 === 0;
        stream = new native.LZMA(
          encoder ? native.STREAM_ENCODE : native.STREAM_DECODE,
          encoder ? encodeOptions : decodeOptions,
        );
        offset = 0;
        written = 0;
      }
      const input = encoder ? text : sample;
      const size = encoder ? 200 : 16;
      const avail = Math.min(size, input.length - offset);
      const action = offset + avail >= input.length ? native.LZMA_FINISH : native.LZMA_RUN;
      stream.code(action, avail > 0 ? input : null, offset, avail, laneOut, written, (ret, inLeft, outLeft) => {
        offset += avail - inLeft;
        written = laneOut.length - outLeft;
        if (ret === native.LZMA_STREAM_END) {
          if (!encoder && written !== text.length) {
            reject(new Error(`lane ${id}: decoded ${written} bytes`));
            return;
          }
          stream.close();
          stream = null;
        } else if (ret !== native.LZMA_OK) {
          reject(new Error(`lane ${id}: code returned ${ret}`));
          return;
        }
        next();
      });
    }
    next();
  });
}

async function asyncPhase() {
  const readings = [];
  const step = Math.max(1, Math.floor(ASYNC_RUNS / 10));
  let done = 0;
  while (done < ASYNC_RUNS) {
    const runs = Math.min(step, ASYNC_RUNS - done);
    const budget = { left: runs, made: 0 };
    await Promise.all(Array.from({ length: LANES }, (_, id) => lane(id, budget)));
    done += runs;
    readings.push(await reading('async runs', done, ASYNC_RUNS));
  }
  return readings;
}

// Growth of each figure from the first half of a phase's readings to the second.
function judge(name, readings) {
  const half = Math.ceil(readings.length / 2);
  const first = readings.slice(0, half);
  const second = readings.slice(half);
  const top = (list, key) => Math.max(...list.map((r) => r[key]));
  const rssGrowth = second.length ? top(second, 'rss') - top(first, 'rss') : 0;
  const externalGrowth = second.length ? top(second, 'external') - top(first, 'external') : 0;
  const ok = rssGrowth <= RSS_BOUND[name] && externalGrowth <= EXTERNAL_BOUND;
  const peak = Math.max(...readings.map((r) => r.rss));
  log(
    `${name}: rss growth ${(rssGrowth / MiB).toFixed(2)} MiB (bound ${RSS_BOUND[name] / MiB}), ` +
      `external growth ${(externalGrowth / 1024).toFixed(1)} KiB (bound ${EXTERNAL_BOUND / 1024}), ` +
      `peak rss ${(peak / MiB).toFixed(1)} MiB: ${ok ? 'flat' : 'GROWING'}`,
  );
  return { name, ok, rssGrowth, externalGrowth };
}

// Runs a phase and judges it. Resident memory can also take a single step that is no leak: in
// one CI run the asynchronous phase stayed within 0.5 MiB up to 80% and then rose by 12.7 MiB
// at once, with the external account flat, where runs of the same phase on their own grow by
// under 1 MiB (an allocator arena or a V8 heap page taken for good). So a phase that grew only
// in resident memory runs once more: a leak grows again by the same amount, a step that was
// taken once does not. Growth of the external account fails at once.
async function judgedPhase(name, phase) {
  const first = judge(name, await phase());
  if (first.ok || first.externalGrowth > EXTERNAL_BOUND) return first;
  log(`${name}: grew in resident memory only; running the phase again to tell a leak from a step`);
  return judge(name, await phase());
}

// Runs a short soak under valgrind and counts the definitely-lost blocks whose allocation stack
// passes through kelvarin.node. Node itself is left out: it frees some memory only at exit.
function valgrindCheck() {
  const timeoutMs = 600_000;
  const args = [
    '--leak-check=full',
    '--show-leak-kinds=definite',
    '--errors-for-leak-kinds=definite',
    '--num-callers=40',
    process.execPath,
    '--expose-gc',
    __filename,
    '--cycles', '300', '--async', '300', '--no-valgrind', '--quiet', '--no-bounds',
  ];
  console.log(`valgrind: ${args.slice(0, 4).join(' ')} node scripts/soak.js --cycles 300 --async 300`);
  return new Promise((resolve) => {
    const child = spawn('valgrind', args, { stdio: ['ignore', 'inherit', 'pipe'] });
    let text = '';
    child.stderr.on('data', (chunk) => {
      text += chunk;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      console.error(`valgrind could not run: ${err.message}`);
      resolve(false);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      // A record is a leak or a memory error (an invalid access, a use of uninitialised memory);
      // any of them whose stack passes through the module fails the check. Records of Node
      // alone, such as V8's conservative scan of the stack during a collection, do not.
      const records = text.split(/\n==\d+== \n/);
      const ours = records.filter((r) => r.includes('kelvarin.node'));
      const summary = (text.match(/definitely lost: [\d,]+ bytes in [\d,]+ blocks/) || ['no summary'])[0];
      console.log(
        `valgrind: ${summary} in all; ${ours.length} leak or error records through kelvarin.node` +
          ` (exit ${code ?? signal})`,
      );
      for (const r of ours) console.error(r);
      if (code !== 0 || signal) console.error(text.split('\n').slice(-40).join('\n'));
      resolve(code === 0 && ours.length === 0);
    });
  });
}

async function main() {
  let ok = true;
  if (!opts['valgrind-only']) {
    const started = Date.now();
    log(`soak: ${CYCLES} create/code/close cycles, then ${ASYNC_RUNS} code runs over ${LANES} streams`);
    const results = [
      await judgedPhase('cycles', cyclePhase),
      await judgedPhase('async runs', asyncPhase),
    ];
    // Under valgrind the readings are valgrind's own memory, so only its report counts.
    ok = opts['no-bounds'] || results.every((r) => r.ok);
    log(`soak: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
  if (!opts['no-valgrind']) ok = (await valgrindCheck()) && ok;
  process.exit(ok ? 0 : 1);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
