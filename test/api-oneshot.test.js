// The one-shot calls xz, unxz, xzSync, unxzSync and kelvarin/promises: round trips for every
// input type and encoder option, exact-size decoding and its checks on the index, the output
// cap, AbortSignal, and the verdicts on bad data.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const kelvarin = require('..');
const promises = require('../lib/promises');
const { forgeIndexSize, xz } = require('./helpers/xz-fixtures');

const { constants } = kelvarin;
const text = Buffer.from('kelvarin one-shot round trip. '.repeat(2000));

// The four ways of making one call, each returning a Promise of the result.
const forms = {
  sync: (fn, input, options) => Promise.resolve().then(() => kelvarin[`${fn}Sync`](input, options)),
  callback: (fn, input, options) => promisify(kelvarin[fn])(input, options),
  promise: (fn, input, options) => promises[fn](input, options),
  callbackNoOptions: (fn, input) =>
    new Promise((resolve, reject) => kelvarin[fn](input, (e, r) => (e ? reject(e) : resolve(r)))),
};

// A one-block stream whose index claims `delta` more uncompressed bytes than it holds, with its
// CRCs made good, so that only the stream decoder, not the index reader, can tell.
function withIndexSize(stream, delta) {
  return forgeIndexSize(stream, kelvarin.parseFileIndex(stream).uncompressedSize + delta);
}

describe('round trips', { timeout: 60000 }, () => {
  const inputs = {
    Buffer: text,
    string: text.toString('latin1'),
    Uint8Array: new Uint8Array(text),
    Uint16Array: new Uint16Array(Uint8Array.from(text).buffer),
    DataView: new DataView(text.buffer, text.byteOffset, text.length),
    ArrayBuffer: text.buffer.slice(text.byteOffset, text.byteOffset + text.length),
    empty: Buffer.alloc(0),
  };
  for (const [form, run] of Object.entries(forms)) {
    test(`${form}: every input type`, async () => {
      for (const [name, input] of Object.entries(inputs)) {
        const expected = name === 'empty' ? Buffer.alloc(0) : text;
        const packed = await run('xz', input);
        assert.ok(kelvarin.isXZ(packed), name);
        assert.deepEqual(xz(['-dc'], packed), expected, name);
        assert.deepEqual(await run('unxz', packed), expected, name);
      }
    });
  }

  const encoderCases = [
    [{ preset: 0 }],
    [{ preset: 9, extreme: true }],
    [{}, constants.LZMA_CHECK_CRC64],
    [{ check: 'none' }, constants.LZMA_CHECK_NONE],
    [{ check: 'crc32' }, constants.LZMA_CHECK_CRC32],
    [{ check: 'crc64' }, constants.LZMA_CHECK_CRC64],
    [{ check: 'sha256' }, constants.LZMA_CHECK_SHA256],
    [{ check: constants.LZMA_CHECK_CRC32 }, constants.LZMA_CHECK_CRC32],
    [{ filters: ['x86'] }],
    [{ filters: ['powerpc', 'sparc'] }],
    [{ filters: constants.LZMA_FILTER_ARMTHUMB }],
    [{ filters: 'ia64' }],
    [{ filters: ['arm'] }],
    [{ threads: 2 }],
    [{ threads: 0 }],
  ];
  test('encoder options reach the stream', async () => {
    for (const [options, check] of encoderCases) {
      for (const run of [forms.sync, forms.promise]) {
        const packed = await run('xz', text, options);
        assert.deepEqual(xz(['-dc'], packed), text, JSON.stringify(options));
        if (check !== undefined) assert.equal(kelvarin.parseFileIndex(packed).check, check);
      }
    }
  });

  test('a higher preset compresses as the xz tool does at that preset', () => {
    for (const preset of [0, 6, 9]) {
      assert.deepEqual(kelvarin.xzSync(text, { preset }), xz([`-${preset}`, '-c'], text));
    }
  });
});

describe('decoding', { timeout: 60000 }, () => {
  const single = kelvarin.xzSync(text);
  const twice = Buffer.concat([single, single]);

  test('concatenated streams and stream padding decode in every form', async () => {
    for (const run of Object.values(forms)) {
      assert.deepEqual(await run('unxz', twice), Buffer.concat([text, text]));
      assert.deepEqual(await run('unxz', Buffer.concat([single, Buffer.alloc(8)])), text);
      const padded = Buffer.concat([single, Buffer.alloc(4), single]);
      assert.deepEqual(await run('unxz', padded), Buffer.concat([text, text]));
    }
  });

  test('a lone stream decodes into a Buffer of exactly its size', () => {
    const out = kelvarin.unxzSync(single);
    assert.deepEqual(out, text);
    assert.equal(out.buffer.byteLength, text.length);
  });

  test('the output cap is checked against the index before decoding', async () => {
    const bomb = xz(['-c', '-1'], Buffer.alloc(64 << 20));
    for (const run of Object.values(forms).slice(0, 3)) {
      await assert.rejects(run('unxz', bomb, { maxOutputLength: 1 << 20 }), {
        name: 'RangeError',
        code: 'ERR_BUFFER_TOO_LARGE',
        message: `Cannot create a Buffer larger than ${1 << 20} bytes`,
      });
      // Exactly the size passes; one byte less does not.
      assert.equal((await run('unxz', single, { maxOutputLength: text.length })).length, text.length);
      const tooLarge = { code: 'ERR_BUFFER_TOO_LARGE' };
      await assert.rejects(run('unxz', single, { maxOutputLength: text.length - 1 }), tooLarge);
      // Concatenated streams are held to the cap by the sum of their indexes.
      await assert.rejects(run('unxz', twice, { maxOutputLength: text.length }), tooLarge);
      await assert.rejects(run('xz', text, { maxOutputLength: 10 }), tooLarge);
    }
  });

  test('an index that disagrees with the data never gives a short or long result', async () => {
    for (const delta of [-1, 1]) {
      const lying = withIndexSize(kelvarin.xzSync(Buffer.alloc(100, 7)), delta);
      assert.equal(kelvarin.parseFileIndex(lying).uncompressedSize, 100 + delta);
      for (const run of Object.values(forms)) {
        await assert.rejects(run('unxz', lying), { code: 'LZMA_DATA_ERROR' });
      }
    }
  });

  const flipped = Buffer.from(single);
  flipped[40] ^= 0xff;
  const badInputs = [
    ['empty input', Buffer.alloc(0), 'LZMA_FORMAT_ERROR', 'File format not recognized'],
    ['not .xz', Buffer.from('plain text, not compressed'), 'LZMA_FORMAT_ERROR', 'File format not recognized'],
    ['truncated', single.subarray(0, single.length - 1), 'LZMA_BUF_ERROR', 'Unexpected end of input'],
    ['header only', single.subarray(0, 12), 'LZMA_BUF_ERROR', 'Unexpected end of input'],
    ['trailing garbage', Buffer.concat([single, Buffer.from('garbage!garbage!')]), 'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
    ['short trailing garbage', Buffer.concat([single, Buffer.from('junk')]), 'LZMA_BUF_ERROR', 'Unexpected end of input'],
    ['padding not a multiple of 4', Buffer.concat([single, Buffer.alloc(3)]), 'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
    ['corrupt data', flipped, 'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
  ];
  for (const [name, input, code, message] of badInputs) {
    test(`${name}: ${code} in every form`, async () => {
      for (const run of Object.values(forms)) {
        const expected = { name: 'Error', code, errno: constants[code], message };
        await assert.rejects(run('unxz', input), expected);
      }
    });
  }

  test('a memory limit below the stream needs is LZMA_MEMLIMIT_ERROR', async () => {
    for (const memlimit of [1024, 1024n]) {
      for (const run of Object.values(forms).slice(0, 3)) {
        await assert.rejects(run('unxz', single, { memlimit }), {
          code: 'LZMA_MEMLIMIT_ERROR',
          message: 'Memory usage limit reached',
        });
      }
    }
    assert.deepEqual(kelvarin.unxzSync(single, { memlimit: 1n << 40n }), text);
  });
});

describe('AbortSignal', { timeout: 60000 }, () => {
  test('an aborted signal rejects before any work', async () => {
    const controller = new AbortController();
    controller.abort(new Error('stop'));
    await assert.rejects(promises.xz(text, { signal: controller.signal }), (error) => {
      assert.equal(error.name, 'AbortError');
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.cause.message, 'stop');
      return true;
    });
  });

  test('an abort during the work rejects at once, and the stream stays usable', async () => {
    const controller = new AbortController();
    const big = Buffer.alloc(16 << 20);
    for (let i = 0; i < big.length; i += 4) big.writeUInt32LE((i * 2654435761) >>> 0, i);
    const pending = promises.xz(big, { signal: controller.signal, preset: 9 });
    setImmediate(() => controller.abort());
    await assert.rejects(pending, { name: 'AbortError' });
    assert.deepEqual(await promises.unxz(await promises.xz(text)), text);
  });

  test('the synchronous calls throw an AbortError for a signal that has fired', () => {
    const packed = kelvarin.xzSync(text);
    for (const call of [() => kelvarin.xzSync(text, { signal: AbortSignal.abort() }),
      () => kelvarin.unxzSync(packed, { signal: AbortSignal.abort() })]) {
      assert.throws(call, { name: 'AbortError', code: 'ABORT_ERR' });
    }
  });

  test('a signal that never fires changes nothing', async () => {
    const { signal } = new AbortController();
    const packed = await promises.xz(text, { signal });
    assert.deepEqual(await promises.unxz(packed, { signal }), text);
    assert.deepEqual(await promisify(kelvarin.unxz)(packed, { signal }), text);
  });
});

describe('exact-size decoding of concatenated streams', { timeout: 60000 }, () => {
  const parts = [Buffer.alloc(100, 7), text, Buffer.from('third')];
  const streams = parts.map((part, i) => kelvarin.xzSync(part, { check: ['crc32', 'crc64', 'sha256'][i] }));
  const whole = Buffer.concat(parts);

  test('several streams, with and without padding, decode into one Buffer of the summed size', async () => {
    const inputs = [
      Buffer.concat(streams),
      Buffer.concat([streams[0], Buffer.alloc(4), streams[1], Buffer.alloc(12), streams[2], Buffer.alloc(8)]),
    ];
    for (const input of inputs) {
      for (const run of Object.values(forms)) {
        const out = await run('unxz', input);
        assert.deepEqual(out, whole);
        assert.equal(out.buffer.byteLength, whole.length);
      }
    }
  });

  test('the summed size is checked against maxOutputLength before decoding', async () => {
    // The second stream's index claims one byte more than its data holds. Decoding would find
    // that out (LZMA_DATA_ERROR), so ERR_BUFFER_TOO_LARGE at exactly the true size can only
    // come from the indexes' sum, read before any data is decoded.
    const input = Buffer.concat([streams[1], withIndexSize(streams[0], 1)]);
    for (const run of Object.values(forms).slice(0, 3)) {
      await assert.rejects(run('unxz', input, { maxOutputLength: text.length + 100 }), {
        name: 'RangeError',
        code: 'ERR_BUFFER_TOO_LARGE',
      });
      const limit = { maxOutputLength: whole.length };
      assert.deepEqual(await run('unxz', Buffer.concat(streams), limit), whole);
      await assert.rejects(run('unxz', Buffer.concat(streams), { maxOutputLength: whole.length - 1 }), {
        code: 'ERR_BUFFER_TOO_LARGE',
      });
    }
  });

  test('indexes that disagree with the data fail even when their sum is right', async () => {
    const lyingPairs = [
      [withIndexSize(streams[0], 1), streams[1]],
      [streams[1], withIndexSize(streams[0], -1)],
      // One index a byte short and the next a byte long: the sum is the true total.
      [withIndexSize(streams[0], -1), withIndexSize(streams[0], 1)],
    ];
    for (const pair of lyingPairs) {
      for (const run of Object.values(forms)) {
        await assert.rejects(run('unxz', Buffer.concat(pair)), { code: 'LZMA_DATA_ERROR' });
      }
    }
  });

  test('input the indexes cannot describe still decodes, or fails as the decoder says', async () => {
    // A stream the backward walk cannot reach past (its footer is followed by junk) and one
    // whose header is broken: the decoder's verdict stands, and good data comes out whole.
    const broken = Buffer.from(streams[2]);
    broken[8] ^= 0xff;
    const cases = [
      [Buffer.concat([streams[0], streams[1], Buffer.from('junk')]), 'LZMA_BUF_ERROR'],
      [Buffer.concat([streams[0], broken]), 'LZMA_DATA_ERROR'],
    ];
    for (const [input, code] of cases) {
      for (const run of Object.values(forms)) await assert.rejects(run('unxz', input), { code });
    }
    // Without indexes to read, the cap holds as the output grows: it is reached before the
    // decoder comes to the junk.
    for (const run of Object.values(forms).slice(0, 3)) {
      await assert.rejects(run('unxz', cases[0][0], { maxOutputLength: 1000 }), {
        code: 'ERR_BUFFER_TOO_LARGE',
      });
    }
  });
});

describe('an index that claims more memory than the process may have', { timeout: 60000 }, () => {
  // A 288-byte file whose index claims 3 GiB of output. Under a 3 GB address-space limit the
  // exact-size Buffer cannot be made; the decoder must still give liblzma's verdict on the data.
  const skip = process.platform !== 'linux' || process.env.KELVARIN_SANITIZE
    ? 'needs Linux address-space limits, which the sanitizer runtime cannot run under'
    : false;
  test('falls back to chunked decoding and reports the corrupt data', { skip }, () => {
    const source = `
      const k = require(${JSON.stringify(require.resolve('..'))});
      const { forgeIndexSize } = require(${JSON.stringify(require.resolve('./helpers/xz-fixtures'))});
      const forged = forgeIndexSize(k.xzSync(Buffer.alloc(1 << 20)), 3 * 2 ** 30);
      const results = [];
      try { k.unxzSync(forged); results.push('decoded'); } catch (e) { results.push(e.code); }
      k.unxz(forged, (e) => {
        results.push(e ? e.code : 'decoded');
        process.stdout.write(JSON.stringify(results));
      });
    `;
    const out = execFileSync('bash', ['-c', 'ulimit -v 3000000 && exec "$0" -e "$1"', process.execPath, source]);
    assert.deepEqual(JSON.parse(out), ['LZMA_DATA_ERROR', 'LZMA_DATA_ERROR']);
  });
});
