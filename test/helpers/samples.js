// The seeded test data of the tests, the fuzzers and the benchmarks: each generator gives the same
// bytes for the same size and seed on every run and every runtime, so that a failing case can be
// replayed from its seed and fixtures made from them stay as they are.
'use strict';

// Letters in runs of 64 with one byte in about seven replaced by noise: blocks differ and
// compress moderately.
function noisyText(size, seed = 1) {
  const bytes = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    // A product in doubles, past 2^53 and so rounded: the bytes the fixtures were made with.
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = (x >>> 24) % 7 === 0 ? x & 0xff : 0x61 + ((i >> 6) % 26);
  }
  return bytes;
}

// Text that compresses the way real text does: words from a small vocabulary in a varying order.
function sampleText(bytes, seed = 1) {
  const words = ['stream', 'block', 'index', 'footer', 'header', 'padding', 'check', 'filter',
    'preset', 'dictionary', 'match', 'literal', 'the', 'of', 'a', 'and', 'to', 'in'];
  let state = seed;
  const parts = [];
  let length = 0;
  while (length < bytes) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const word = words[(state >>> 16) % words.length];
    parts.push(word);
    length += word.length + 1;
  }
  return Buffer.from(parts.join(' ')).subarray(0, bytes);
}

// Mixed data: text-like runs, repeats and incompressible bytes, in runs of up to 4 KiB.
function mixedData(size, seed = 1) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  const next = () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
  const words = ['lzma ', 'stream ', 'block ', 'index ', 'footer ', 'header ', '\n'];
  let i = 0;
  while (i < size) {
    const kind = next() % 3;
    const run = 1 + (next() % 4096);
    for (let j = 0; j < run && i < size; j++) {
      if (kind === 0) out[i++] = next() & 0xff;
      else if (kind === 1) {
        const w = words[next() % words.length];
        for (let k = 0; k < w.length && i < size; k++) out[i++] = w.charCodeAt(k);
      } else out[i++] = 0x41 + (j % 7);
    }
  }
  return out;
}

// A seeded generator of numbers in [0, 1) (mulberry32): small, fast, and the same sequence for
// the same seed everywhere.
function makeRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

// Bytes that do not compress: the output of a seeded xorshift generator, four bytes a step.
function noise(size, seed = 1) {
  const words = new Uint32Array(Math.ceil(size / 4));
  let x = seed >>> 0 || 1;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    words[i] = x;
  }
  return Buffer.from(words.buffer, 0, size);
}

module.exports = { noisyText, sampleText, mixedData, makeRandom, noise };
