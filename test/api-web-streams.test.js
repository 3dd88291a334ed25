// XzCompressionStream and XzDecompressionStream: readable/writable pairs for pipeThrough.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const kelvarin = require('..');
const { collect } = require('./helpers/streams');

const text = Buffer.from('web streams through kelvarin. '.repeat(3000));

const readAll = (readable) => collect(readable, (chunk) => assert.ok(chunk instanceof Uint8Array));

function source(buffer, size) {
  let offset = 0;
  return new ReadableStream({
    pull(controller) {
      if (offset >= buffer.length) {
        controller.close();
        return;
      }
      controller.enqueue(new Uint8Array(buffer.subarray(offset, offset + size)));
      offset += size;
    },
  });
}

describe('web streams', { timeout: 30000 }, () => {
  test('both are readable/writable pairs and round-trip through pipeThrough', async () => {
    const compress = new kelvarin.XzCompressionStream({ preset: 1, check: 'crc32' });
    const decompress = new kelvarin.XzDecompressionStream();
    for (const pair of [compress, decompress]) {
      assert.ok(pair.readable instanceof ReadableStream && pair.writable instanceof WritableStream);
      assert.equal(pair.readable, pair.readable);
    }
    const packed = await readAll(source(text, 1000).pipeThrough(compress));
    assert.deepEqual(kelvarin.unxzSync(packed), text);
    assert.equal(kelvarin.parseFileIndex(packed).check, kelvarin.constants.LZMA_CHECK_CRC32);
    const unpacked = await readAll(source(packed, 100).pipeThrough(decompress));
    assert.deepEqual(unpacked, text);
  });

  test('ArrayBuffer and DataView chunks are taken; strings are refused', async () => {
    const stream = new kelvarin.XzCompressionStream();
    const writer = stream.writable.getWriter();
    const reading = readAll(stream.readable);
    await writer.write(new Uint8Array(text.subarray(0, 10)).buffer);
    await writer.write(new DataView(text.buffer, text.byteOffset + 10, 10));
    await writer.close();
    assert.deepEqual(kelvarin.unxzSync(await reading), text.subarray(0, 20));

    // As with the global CompressionStream, a chunk is taken only while the readable side is read.
    const refusing = new kelvarin.XzCompressionStream();
    const refusedReading = readAll(refusing.readable);
    const refused = refusing.writable.getWriter();
    const shape = { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' };
    await assert.rejects(refused.write('text'), shape);
    await assert.rejects(refusedReading, shape);
  });

  const corrupt = Buffer.concat([kelvarin.xzSync(text).subarray(0, 40), Buffer.alloc(40, 1)]);
  for (const [name, input, code] of [
    ['corrupt', corrupt, 'LZMA_DATA_ERROR'],
    ['truncated', kelvarin.xzSync(text).subarray(0, 60), 'LZMA_BUF_ERROR'],
    ['empty', Buffer.alloc(0), 'LZMA_FORMAT_ERROR'],
  ]) {
    test(`${name} input errors the readable side with ${code}`, async () => {
      const piped = source(input, 16).pipeThrough(new kelvarin.XzDecompressionStream());
      await assert.rejects(readAll(piped), { code });
    });
  }

  test('a reader that holds back stops the writer: the source is not read far ahead', async () => {
    // Fresh random bytes, so that output keeps pace with input; the source never ends.
    const { randomBytes } = require('node:crypto');
    let pulled = 0;
    const endless = new ReadableStream({
      pull(controller) {
        pulled += 64 * 1024;
        controller.enqueue(new Uint8Array(randomBytes(64 * 1024)));
      },
    });
    const reader = endless.pipeThrough(new kelvarin.XzCompressionStream({ preset: 0 })).getReader();
    await reader.read();
    // The source must come to rest while the reader waits, long before it has given much.
    let before = -1;
    while (pulled !== before) {
      assert.ok(pulled < 32 * 1024 * 1024, `${pulled} bytes were read from the source`);
      before = pulled;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await reader.cancel();
  });

  // In a child process, so that an exception thrown into the process is seen as such: readers
  // that cancel after a varied number of chunks, with and without waiting between reads, and
  // Node streams destroyed at varied moments, each with one thread and with several.
  test('cancelling or destroying a decoder at any moment throws nothing into the process', () => {
    const script = `
      const kelvarin = require(${JSON.stringify(require.resolve('..'))});
      const { execFileSync } = require('node:child_process');
      const data = Buffer.concat([require('node:crypto').randomBytes(300000), Buffer.alloc(3000000, 'a')]);
      // Blocks cut out by their headers, and blocks without sizes that one decoder takes.
      const inputs = ['-T4', '-T1'].map((threads) =>
        execFileSync('xz', [threads, '--block-size=64KiB', '-c'], { input: data, maxBuffer: 1 << 28 }));
      let packed;
      let uncaught = 0;
      process.on('uncaughtException', (error) => { uncaught++; console.error(error); });
      const turn = () => new Promise((resolve) => setImmediate(resolve));
      async function web(i, threads) {
        const pair = new kelvarin.XzDecompressionStream({ threads });
        const writer = pair.writable.getWriter();
        (async () => {
          try {
            for (let o = 0; o < packed.length; o += 7000) await writer.write(packed.subarray(o, o + 7000));
            await writer.close();
          } catch {}
        })();
        const reader = pair.readable.getReader();
        try {
          for (let n = 0; ; n++) {
            const { done } = await reader.read();
            if (done) break;
            if (n >= i % 13) { await reader.cancel(); break; }
            if (i % 3 === 0) await turn();
          }
        } catch {}
      }
      async function node(i, threads) {
        const stream = kelvarin.createUnxz({ threads });
        stream.on('error', () => {});
        let n = 0;
        stream.on('data', () => { if (n++ === i % 11) stream.destroy(i % 2 ? new Error('stop') : undefined); });
        for (let o = 0; o < packed.length && !stream.destroyed; o += 9000) {
          stream.write(packed.subarray(o, o + 9000));
          if (i % 4 === 0) await turn();
        }
        if (!stream.destroyed) stream.end();
        await new Promise((resolve) => setTimeout(resolve, i % 5));
      }
      (async () => {
        for (let i = 0; i < 60; i++) {
          packed = inputs[i % 2];
          for (const threads of [1, 4]) {
            await web(i, threads);
            await node(i, threads);
          }
        }
        await new Promise((resolve) => setTimeout(resolve, 200));
        console.log('uncaught ' + uncaught);
      })();
    `;
    const run = require('node:child_process').spawnSync(process.execPath, ['-e', script], {
      encoding: 'utf8', timeout: 120000,
    });
    assert.equal(run.stderr, '');
    assert.equal(run.stdout.trim(), 'uncaught 0');
    assert.equal(run.status, 0);
  });

  test('options are checked when the stream is made', () => {
    assert.throws(() => new kelvarin.XzDecompressionStream({ memlimit: -1 }), {
      code: 'ERR_OUT_OF_RANGE',
    });
  });
});
