// The native module driven directly, with the same coding loop as the C driver: each step offers
// the next `window` input bytes (all that is left, with LZMA_FINISH, once they fit) and a
// `window`-byte output Buffer that is counted and reused, as a consumer that passes each chunk
// on would. Each function returns the seconds of its coding loop only.
'use strict';

const crypto = require('node:crypto');
const native = require('../lib/binding');

const { LZMA, LZMA_OK, LZMA_STREAM_END, LZMA_RUN, LZMA_FINISH, LZMA_CHECK_CRC64 } = native;

function now() {
  return process.hrtime.bigint();
}

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function openStream(mode, preset = 6) {
  if (mode === 'decode') {
    return new LZMA(native.STREAM_DECODE, {
      check: LZMA_CHECK_CRC64,
      preset: 6,
      filters: [native.LZMA_FILTER_LZMA2],
    });
  }
  return new LZMA(native.STREAM_ENCODE, {
    check: LZMA_CHECK_CRC64,
    preset,
    filters: [native.LZMA_FILTER_LZMA2],
    threads: 1,
  });
}

function codingFailure(ret) {
  return new Error(`liblzma returned ${ret} in a benchmark loop`);
}

// The codeSync loop; resolves to { seconds, outBytes }.
function codeSyncLoop(mode, input, window, preset) {
  const stream = openStream(mode, preset);
  const out = Buffer.allocUnsafe(window);
  let inPos = 0;
  let total = 0;
  const start = now();
  for (;;) {
    const availIn = Math.min(window, input.length - inPos);
    const action = inPos + availIn === input.length ? LZMA_FINISH : LZMA_RUN;
    const [ret, inLeft, outLeft] = stream.codeSync(action, input, inPos, availIn, out, 0);
    inPos += availIn - inLeft;
    total += window - outLeft;
    if (ret === LZMA_STREAM_END) break;
    if (ret !== LZMA_OK) throw codingFailure(ret);
  }
  const elapsed = seconds(start);
  stream.close();
  return Promise.resolve({ seconds: elapsed, outBytes: total });
}

// The same loop with code: each completion starts the next step.
function codeLoop(mode, input, window, preset) {
  const stream = openStream(mode, preset);
  const out = Buffer.allocUnsafe(window);
  return new Promise((resolve, reject) => {
    let inPos = 0;
    let total = 0;
    let availIn = 0;
    let start;
    const step = () => {
      availIn = Math.min(window, input.length - inPos);
      const action = inPos + availIn === input.length ? LZMA_FINISH : LZMA_RUN;
      stream.code(action, input, inPos, availIn, out, 0, done);
    };
    const done = (ret, inLeft, outLeft) => {
      inPos += availIn - inLeft;
      total += window - outLeft;
      if (ret === LZMA_OK) {
        step();
        return;
      }
      const elapsed = seconds(start);
      stream.close();
      if (ret === LZMA_STREAM_END) resolve({ seconds: elapsed, outBytes: total });
      else reject(codingFailure(ret));
    };
    start = now();
    step();
  });
}

// parseFileIndex called `iterations` times on the same Buffer.
function parseFileIndexLoop(input, iterations) {
  let sink = 0;
  const start = now();
  for (let i = 0; i < iterations; i++) sink += native.parseFileIndex(input).blockCount;
  const elapsed = seconds(start);
  return { seconds: elapsed, blocks: sink / iterations };
}

// The mean round trip of `calls` code steps, one after the other, each offering a tiny input
// window to an encoder: liblzma does next to nothing, so the figure is the cost of a trip
// through the worker pool and back.
function tinyCodeRoundTrip(input, calls, window = 16) {
  const stream = openStream('encode', 1);
  const out = Buffer.allocUnsafe(4096);
  return new Promise((resolve, reject) => {
    let left = calls;
    let inPos = 0;
    let start;
    const done = (ret) => {
      if (ret !== LZMA_OK) {
        stream.close();
        reject(codingFailure(ret));
        return;
      }
      if (--left === 0) {
        const elapsed = seconds(start);
        stream.close();
        resolve(elapsed / calls);
        return;
      }
      inPos = (inPos + window) % (input.length - window);
      stream.code(LZMA_RUN, input, inPos, window, out, 0, done);
    };
    start = now();
    stream.code(LZMA_RUN, input, inPos, window, out, 0, done);
  });
}

// The mean round trip of `calls` crypto.pbkdf2 jobs with one iteration, one after the other: a
// bare job on the same worker pool.
function pbkdf2RoundTrip(calls) {
  return new Promise((resolve, reject) => {
    let left = calls;
    let start;
    const done = (error) => {
      if (error) {
        reject(error);
        return;
      }
      if (--left === 0) {
        resolve(seconds(start) / calls);
        return;
      }
      crypto.pbkdf2('kelvarin', 'salt', 1, 32, 'sha256', done);
    };
    start = now();
    crypto.pbkdf2('kelvarin', 'salt', 1, 32, 'sha256', done);
  });
}

module.exports = {
  codeSyncLoop,
  codeLoop,
  parseFileIndexLoop,
  tinyCodeRoundTrip,
  pbkdf2RoundTrip,
  now,
  seconds,
};
