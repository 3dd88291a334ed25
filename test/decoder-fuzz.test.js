// Decoder fuzzing through the JavaScript layer: the upstream .xz test files, mutated (bit flips,
// truncation at every length for the small ones, spliced streams, random padding), go through
// unxzSync, unxz and createUnxz with a small memlimit. Each case must end with output or with a
// coded error, the three forms must agree, and any output must be what the xz tool itself
// decodes from the same bytes, so that no badly ended stream passes for a good one.
//
// The mutations are seeded; replay with KELVARIN_FUZZ_SEED=<seed> node --test test/decoder-fuzz.test.js
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert');
const kelvarin = require('..');
const { corpusFiles } = require('../fuzz/seed');
const corpus = require('./helpers/corpus');
const { pipeThrough } = require('./helpers/streams');
const { xzRun } = require('./helpers/xz-fixtures');
const { makeRandom } = require('./helpers/samples');

const seed = process.env.KELVARIN_FUZZ_SEED
  ? Number(process.env.KELVARIN_FUZZ_SEED) >>> 0
  : (Math.random() * 2 ** 32) >>> 0;
const OPTIONS = { memlimit: 4 * 1024 * 1024 };
// liblzma's verdicts that the error table gives as codes; nothing else may come out.
const CODES = new Set([
  'LZMA_MEM_ERROR',
  'LZMA_MEMLIMIT_ERROR',
  'LZMA_FORMAT_ERROR',
  'LZMA_OPTIONS_ERROR',
  'LZMA_DATA_ERROR',
  'LZMA_BUF_ERROR',
  'LZMA_UNSUPPORTED_CHECK',
]);
const SMALL_FILE = 200;
const CASE_TIMEOUT = 10_000;

// Every mutated case of the run, as [name, bytes].
function buildCases() {
  const random = makeRandom(seed);
  const int = (n) => Math.floor(random() * n);
  const xzFiles = corpusFiles().filter(([name]) => name.endsWith('.xz'));
  const others = corpusFiles().filter(([name]) => !name.endsWith('.xz'));
  const cases = [];
  for (const [name, bytes] of xzFiles) {
    for (let k = 0; k < 4; k++) {
      const copy = Buffer.from(bytes);
      const flips = 1 + int(3);
      for (let f = 0; f < flips; f++) copy[int(copy.length)] ^= 1 << int(8);
      cases.push([`${name} with ${flips} bit flips (#${k})`, copy]);
    }
    if (bytes.length <= SMALL_FILE) {
      for (let n = 0; n < bytes.length; n++) cases.push([`${name} cut to ${n} bytes`, bytes.subarray(0, n)]);
    } else {
      for (let k = 0; k < 8; k++) {
        const n = int(bytes.length);
        cases.push([`${name} cut to ${n} bytes`, bytes.subarray(0, n)]);
      }
    }
    const zeros = int(3) * 4 + int(2) * (1 + int(3));
    cases.push([`${name} + ${zeros} zero bytes`, Buffer.concat([bytes, Buffer.alloc(zeros)])]);
    const junk = Buffer.from(Array.from({ length: 1 + int(12) }, () => int(256)));
    cases.push([`${name} + ${junk.length} random bytes`, Buffer.concat([bytes, junk])]);
  }
  for (let k = 0; k < 120; k++) {
    const [a, x] = xzFiles[int(xzFiles.length)];
    const [b, y] = (k % 10 === 0 ? others : xzFiles)[int(k % 10 === 0 ? others.length : xzFiles.length)];
    const cutA = int(x.length + 1);
    const cutB = int(y.length + 1);
    cases.push([`${a}[0, ${cutA}) + ${b}[${cutB}, end)`, Buffer.concat([x.subarray(0, cutA), y.subarray(cutB)])]);
    const pad = Buffer.alloc(int(3) * 4);
    cases.push([`${a} + ${pad.length} zero bytes + ${b}`, Buffer.concat([x, pad, y])]);
  }
  return cases;
}

function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no outcome within ${CASE_TIMEOUT} ms`)), CASE_TIMEOUT);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// An outcome is { output } or { code }; any other error is a failure of the case.
function outcomeOf(error, output) {
  if (error) {
    assert.ok(CODES.has(error.code), `uncoded error ${error.name} ${error.code}: ${error.message}`);
    return { code: error.code };
  }
  return { output };
}

async function runForms(bytes) {
  let sync;
  try {
    sync = outcomeOf(null, kelvarin.unxzSync(bytes, OPTIONS));
  } catch (error) {
    sync = outcomeOf(error);
  }
  const async = await new Promise((resolve, reject) => {
    kelvarin.unxz(bytes, OPTIONS, (error, output) => {
      try {
        resolve(outcomeOf(error, output));
      } catch (failure) {
        reject(failure);
      }
    });
  });
  let streamed;
  try {
    // Fed in pieces of up to 64 bytes, so that the stream sees the cuts at many places.
    const pieces = [];
    for (let i = 0; i < bytes.length; i += 1 + (i % 64)) pieces.push(bytes.subarray(i, i + 1 + (i % 64)));
    streamed = { output: await pipeThrough(kelvarin.createUnxz(OPTIONS), pieces) };
  } catch (error) {
    streamed = outcomeOf(error);
  }
  return { sync, async, streamed };
}

// What the xz tool decodes from the same bytes, or null when it refuses them.
function xzDecodes(bytes) {
  const run = xzRun(['-dcqQ', '--memlimit=4MiB'], { input: bytes });
  return run.status === 0 ? run.stdout : null;
}

describe(`decoder fuzzing through the JavaScript layer (seed ${seed})`, { skip: corpus.skipNote }, () => {
  const cases = buildCases();

  test(`${cases.length} mutated files end with output or a coded error, alike in every form`, { timeout: 240_000 }, async (t) => {
    t.diagnostic(`seed ${seed}; replay with KELVARIN_FUZZ_SEED=${seed}`);
    console.log(`decoder-fuzz seed ${seed}`);
    let decoded = 0;
    for (const [name, bytes] of cases) {
      const { sync, async, streamed } = await withTimeout(runForms(bytes), name);
      assert.deepStrictEqual(async, sync, `${name}: unxz and unxzSync differ (seed ${seed})`);
      assert.deepStrictEqual(streamed, sync, `${name}: createUnxz and unxzSync differ (seed ${seed})`);
      if (sync.output) {
        decoded++;
        const reference = xzDecodes(bytes);
        assert.ok(reference !== null, `${name}: decoded, but xz refuses these bytes (seed ${seed})`);
        assert.ok(reference.equals(sync.output), `${name}: output differs from xz's (seed ${seed})`);
      }
    }
    t.diagnostic(`${decoded} of ${cases.length} cases decoded`);
  });
});
