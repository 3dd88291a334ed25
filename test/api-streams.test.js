// The Xz and Unxz streams: piping, flush, close and destroy, bytesWritten, backpressure, the
// output cap, and errors that destroy the stream.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Transform } = require('node:stream');
const { once } = require('node:events');
const kelvarin = require('..');
const { chunksOf, pipeThrough: collect } = require('./helpers/streams');

const { constants } = kelvarin;
const text = Buffer.from('streaming through kelvarin, chunk by chunk. '.repeat(5000));

describe('Xz and Unxz', { timeout: 60000 }, () => {
  test('the factories return instances of the exported Transform classes', () => {
    const xz = kelvarin.createXz();
    const unxz = kelvarin.createUnxz();
    assert.ok(xz instanceof kelvarin.Xz && xz instanceof Transform);
    assert.ok(unxz instanceof kelvarin.Unxz && unxz instanceof Transform);
    xz.destroy();
    unxz.destroy();
  });

  test('round trips through pipelines, for several chunk and window sizes', async () => {
    for (const [chunkSize, inputChunk] of [[64, 1], [4096, 777], [undefined, 65536]]) {
      const input = inputChunk === 1 ? chunksOf(text.subarray(0, 3000), 1) : chunksOf(text, inputChunk);
      const expected = Buffer.concat(input);
      const packed = await collect(kelvarin.createXz({ chunkSize, preset: 1 }), input);
      assert.deepEqual(execFileSync('xz', ['-dc'], { input: packed }), expected);
      const unpacked = await collect(kelvarin.createUnxz({ chunkSize }), chunksOf(packed, inputChunk));
      assert.deepEqual(unpacked, expected);
    }
  });

  test('encoder options reach the stream, and bytesWritten counts the input taken', async () => {
    const xz = kelvarin.createXz({ check: 'sha256', threads: 2 });
    const packed = await collect(xz, chunksOf(text, 10000));
    assert.equal(xz.bytesWritten, text.length);
    assert.equal(kelvarin.parseFileIndex(packed).check, constants.LZMA_CHECK_SHA256);
    const unxz = kelvarin.createUnxz();
    assert.deepEqual(await collect(unxz, [packed]), text);
    assert.equal(unxz.bytesWritten, packed.length);
  });

  test('concatenated streams with padding come out whole', async () => {
    const one = kelvarin.xzSync(text);
    const input = Buffer.concat([one, Buffer.alloc(4), one]);
    assert.deepEqual(await collect(kelvarin.createUnxz(), chunksOf(input, 100)), Buffer.concat([text, text]));
  });

  for (const threads of [1, 2]) {
    test(`flush() makes everything written so far decodable (threads ${threads})`, async () => {
      const xz = kelvarin.createXz({ threads });
      const out = [];
      xz.on('data', (chunk) => out.push(chunk));
      xz.write(text.subarray(0, 1000));
      await new Promise((resolve) => xz.flush(resolve));
      const partial = Buffer.concat(out);
      const decoded = [];
      const unxz = kelvarin.createUnxz();
      unxz.on('data', (chunk) => decoded.push(chunk));
      await new Promise((resolve) => unxz.write(partial, resolve));
      await new Promise((resolve) => unxz.flush(resolve));
      assert.deepEqual(Buffer.concat(decoded), text.subarray(0, 1000));
      unxz.destroy();
      xz.end(text.subarray(1000));
      await once(xz, 'end');
      assert.deepEqual(kelvarin.unxzSync(Buffer.concat(out)), text);
      // After the end, flush only calls back.
      await new Promise((resolve) => xz.flush(constants.LZMA_FULL_FLUSH, resolve));
    });
  }

  test('backpressure: a stream that nobody reads stops taking input', async () => {
    const bomb = kelvarin.xzSync(Buffer.alloc(32 << 20), { preset: 1 });
    const unxz = kelvarin.createUnxz({ chunkSize: 64 * 1024 });
    const written = new Promise((resolve) => unxz.write(bomb, resolve));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.ok(unxz.readableLength <= 4 * 64 * 1024, `${unxz.readableLength} bytes buffered`);
    let total = 0;
    unxz.on('data', (chunk) => {
      total += chunk.length;
    });
    await written;
    unxz.end();
    await once(unxz, 'end');
    assert.equal(total, 32 << 20);
  });

  test('maxOutputLength destroys the stream with ERR_BUFFER_TOO_LARGE', async () => {
    const unxz = kelvarin.createUnxz({ maxOutputLength: 1000 });
    unxz.resume();
    unxz.end(kelvarin.xzSync(text));
    const [error] = await once(unxz, 'error');
    assert.equal(error.code, 'ERR_BUFFER_TOO_LARGE');
    assert.ok(unxz.destroyed);
  });

  const badInputs = [
    ['corrupt', Buffer.concat([kelvarin.xzSync(text).subarray(0, 30), Buffer.alloc(60, 0x55)]), 'LZMA_DATA_ERROR'],
    ['truncated', kelvarin.xzSync(text).subarray(0, 50), 'LZMA_BUF_ERROR'],
    ['not .xz', Buffer.from('just some text that is long enough'), 'LZMA_FORMAT_ERROR'],
    ['empty', Buffer.alloc(0), 'LZMA_FORMAT_ERROR'],
  ];
  for (const [name, input, code] of badInputs) {
    test(`${name} input destroys the stream with ${code}`, async () => {
      const unxz = kelvarin.createUnxz();
      unxz.resume();
      unxz.end(input);
      const [error] = await once(unxz, 'error');
      assert.equal(error.code, code);
      assert.equal(error.errno, constants[code]);
      assert.ok(unxz.destroyed);
    });
  }

  test('a memory limit that is too small is LZMA_MEMLIMIT_ERROR', async () => {
    await assert.rejects(collect(kelvarin.createUnxz({ memlimit: 4096 }), [kelvarin.xzSync(text)]), {
      code: 'LZMA_MEMLIMIT_ERROR',
      message: 'Memory usage limit reached',
    });
  });

  test('close() and destroy() end the stream at once, even with a step in flight', async () => {
    const xz = kelvarin.createXz();
    xz.write(Buffer.alloc(1 << 20, 1));
    await new Promise((resolve) => xz.close(resolve));
    assert.ok(xz.destroyed);
    const unxz = kelvarin.createUnxz();
    unxz.write(kelvarin.xzSync(text));
    unxz.destroy();
    await once(unxz, 'close');
    // Nothing runs after the native stream is gone.
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(unxz.bytesWritten, 0);
  });

  test('a string written to Xz is taken as UTF-8', async () => {
    const packed = await collect(kelvarin.createXz(), ['héllo ', 'wörld']);
    assert.equal(kelvarin.unxzSync(packed).toString(), 'héllo wörld');
  });
});

describe('writes queued behind a step', { timeout: 60000 }, () => {
  const pieces = chunksOf(text, 3000);

  for (const threads of [1, 2]) {
    test(`are coded in order, with flushes where they were asked for (threads ${threads})`, async () => {
      const xz = kelvarin.createXz({ threads, preset: 1 });
      const out = [];
      xz.on('data', (chunk) => out.push(chunk));
      const half = pieces.length >> 1;
      // Every write is made at once, so they queue while the first one is coded.
      for (const piece of pieces.slice(0, half)) xz.write(piece);
      const flushed = new Promise((resolve) => xz.flush(() => resolve(Buffer.concat(out))));
      for (const piece of pieces.slice(half)) xz.write(piece);
      xz.end();
      const partial = await flushed;
      await once(xz, 'end');
      assert.equal(xz.bytesWritten, text.length);
      assert.deepEqual(kelvarin.unxzSync(Buffer.concat(out)), text);
      // What came out before the flush's callback decodes to the writes made before it.
      const unxz = kelvarin.createUnxz();
      const decoded = [];
      unxz.on('data', (chunk) => decoded.push(chunk));
      await new Promise((resolve) => unxz.write(partial, resolve));
      await new Promise((resolve) => unxz.flush(resolve));
      assert.deepEqual(Buffer.concat(decoded), Buffer.concat(pieces.slice(0, half)));
      unxz.destroy();
    });
  }

  test('decode as one input, and a decoder flush waits for the queued data', async () => {
    const packed = kelvarin.xzSync(text);
    const unxz = kelvarin.createUnxz({ chunkSize: 4096 });
    const out = [];
    unxz.on('data', (chunk) => out.push(chunk));
    const head = packed.subarray(0, packed.length - 100);
    for (const piece of chunksOf(head, 50)) unxz.write(piece);
    await new Promise((resolve) => unxz.flush(resolve));
    assert.equal(unxz.bytesWritten, head.length);
    unxz.end(packed.subarray(head.length));
    await once(unxz, 'end');
    assert.deepEqual(Buffer.concat(out), text);
  });

  test('a queued write that fails ends every write queued with it', async () => {
    const unxz = kelvarin.createUnxz();
    unxz.resume();
    const bad = Buffer.concat([kelvarin.xzSync(text).subarray(0, 30), Buffer.alloc(600, 0x55)]);
    const results = chunksOf(bad, 100).map((piece) => new Promise((resolve) => unxz.write(piece, resolve)));
    const [error] = await once(unxz, 'error');
    assert.equal(error.code, 'LZMA_DATA_ERROR');
    // Each write's callback has run, none is left waiting.
    await Promise.all(results);
    assert.ok(unxz.destroyed);
  });

  test('a highWaterMark given by the caller is kept', () => {
    for (const [opts, expected] of [[{ highWaterMark: 1024 }, 1024], [{ writableHighWaterMark: 2048 }, 2048]]) {
      const xz = kelvarin.createXz(opts);
      assert.equal(xz.writableHighWaterMark, expected);
      xz.destroy();
    }
  });

  for (const create of ['createXz', 'createUnxz']) {
    test(`${create} with a signal that has fired is destroyed with an AbortError`, async () => {
      const stream = kelvarin[create]({ signal: AbortSignal.abort() });
      const [error] = await once(stream, 'error');
      assert.equal(error.name, 'AbortError');
      assert.ok(stream.destroyed);
      // The native stream was closed with it: writing now fails as on any destroyed stream.
      assert.equal(stream._backend.coder.closed, true);
    });
  }

  test('strings are taken as UTF-8 when decodeStrings is off, in single and queued writes', async () => {
    const words = ['caf\u00e9 ', 'na\u00efve ', '\u{1F600} '];
    for (const queued of [false, true]) {
      const xz = kelvarin.createXz({ decodeStrings: false });
      const out = [];
      xz.on('data', (chunk) => out.push(chunk));
      if (queued) xz.cork();
      for (const word of words) xz.write(word);
      if (queued) process.nextTick(() => xz.uncork());
      xz.end();
      await once(xz, 'end');
      assert.equal(kelvarin.unxzSync(Buffer.concat(out)).toString('utf8'), words.join(''));
    }
  });
});
