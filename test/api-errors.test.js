// Coding errors: their shape from the one table, the caller's stack on asynchronous errors,
// liblzma set-up failures, and a process left healthy after a run of bad inputs.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { promisify } = require('node:util');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const kelvarin = require('..');
const promises = require('../lib/promises');
const errors = require('../lib/errors');
const { sampleText } = require('./helpers/samples');
const { collect } = require('./helpers/streams');

const { constants } = kelvarin;

describe('coding errors', { timeout: 30000 }, () => {
  test('the table covers every return code past LZMA_STREAM_END', () => {
    for (let ret = constants.LZMA_NO_CHECK; ret <= constants.LZMA_PROG_ERROR; ret++) {
      const error = errors.codingError(ret);
      assert.ok(error instanceof Error);
      assert.equal(constants[error.code], ret);
      assert.equal(error.errno, ret);
    }
    assert.equal(errors.codingError(constants.LZMA_BUF_ERROR).message, 'Unexpected end of input');
    assert.equal(errors.codingError(constants.LZMA_MEM_ERROR).message, 'Memory allocation failed');
    assert.equal(errors.codingError(constants.LZMA_OPTIONS_ERROR).message, 'Unsupported options');
    assert.equal(errors.codingError(constants.LZMA_PROG_ERROR).message, 'Internal error');
    assert.equal(errors.codingError(constants.LZMA_UNSUPPORTED_CHECK).message, 'Unsupported integrity check');
  });

  // Named functions, so that the stack can be searched for the call.
  async function callbackCaller() {
    await promisify(kelvarin.unxz)(Buffer.from('not xz at all'));
  }
  async function promiseCaller() {
    await promises.unxz(Buffer.from('not xz at all'));
  }
  function streamlessCaller(done) {
    kelvarin.xz('x', { maxOutputLength: 1 }, done);
  }
  test('asynchronous errors carry the stack of the call', async () => {
    for (const caller of [callbackCaller, promiseCaller]) {
      await assert.rejects(caller(), (error) => {
        assert.equal(error.code, 'LZMA_FORMAT_ERROR');
        assert.match(error.stack, /^Error: File format not recognized\n/);
        assert.match(error.stack, new RegExp(`at ${caller.name} .*api-errors\\.test\\.js`));
        return true;
      });
    }
    const error = await new Promise((resolve) => streamlessCaller(resolve));
    assert.equal(error.code, 'ERR_BUFFER_TOO_LARGE');
    assert.match(error.stack, /^RangeError: Cannot create a Buffer larger than 1 bytes\n/);
    assert.match(error.stack, /at streamlessCaller /);
  });

  test('the callback is never called within the call', () => {
    let called = false;
    kelvarin.unxz(Buffer.alloc(0), () => {
      called = true;
    });
    assert.equal(called, false);
  });

  test('a liblzma set-up failure becomes the table error in every form', async () => {
    // liblzma's multi-threaded encoder takes at most 16384 threads.
    const options = { threads: 100000 };
    const expected = { name: 'Error', code: 'LZMA_OPTIONS_ERROR', message: 'Unsupported options' };
    assert.throws(() => kelvarin.xzSync('x', options), expected);
    assert.throws(() => kelvarin.createXz(options), expected);
    await assert.rejects(promisify(kelvarin.xz)('x', options), expected);
    await assert.rejects(promises.xz('x', options), expected);
    const other = new TypeError('something else');
    assert.equal(errors.fromSetupError(other), other);
  });

  test('a thousand bad inputs in a row leave the process able to work', async () => {
    const good = kelvarin.xzSync('still fine');
    for (let i = 0; i < 1000; i++) {
      const bad = Buffer.from(good);
      bad[12 + (i % (bad.length - 12))] ^= 1 + (i % 255);
      try {
        kelvarin.unxzSync(bad);
      } catch (error) {
        assert.match(error.code, /^LZMA_/);
      }
    }
    assert.equal((await promises.unxz(good)).toString(), 'still fine');
  });
});

// Every decoding form, each resolving to the output or rejecting with the error; the streams
// are written in pieces, so that the refused block's header may come in a later write.
const decodeForms = {
  unxzSync: async (input, opts) => kelvarin.unxzSync(input, opts),
  'unxz (callback)': (input, opts) => promisify(kelvarin.unxz)(input, opts),
  'promises.unxz': (input, opts) => promises.unxz(input, opts),
  'promises.unxz, 4 threads': (input, opts) => promises.unxz(input, { ...opts, threads: 4 }),
  createUnxz: (input, opts) => {
    const decoder = kelvarin.createUnxz(opts);
    for (let at = 0; at < input.length; at += 4096) decoder.write(input.subarray(at, at + 4096));
    decoder.end();
    return collect(decoder);
  },
  XzDecompressionStream: (input, opts) =>
    new Response(new Blob([input]).stream().pipeThrough(new kelvarin.XzDecompressionStream(opts)))
      .arrayBuffer(),
};

function errorOf(promise) {
  return promise.then(() => assert.fail('expected an error'), (error) => error);
}

describe('errors that say what to do', { timeout: 60000 }, () => {
  const text = sampleText(200000, 3);
  // [label, encoder options]: chains whose decoders need different memory.
  const chains = [
    ['preset 0', { preset: 0 }],
    ['preset 6', { preset: 6 }],
    ['x86 and preset 3', { preset: 3, filters: 'x86' }],
  ];

  for (const [label, encoderOptions] of chains) {
    test(`${label}: the memory limit error gives the limit and what the block needs`, async () => {
      const packed = kelvarin.xzSync(text, encoderOptions);
      for (const [form, decode] of Object.entries(decodeForms)) {
        const error = await errorOf(decode(packed, { memlimit: 4096 }));
        assert.equal(error.code, 'LZMA_MEMLIMIT_ERROR', form);
        assert.equal(error.errno, constants.LZMA_MEMLIMIT_ERROR, form);
        assert.equal(error.message, 'Memory usage limit reached', form);
        assert.equal(error.memoryLimit, 4096, form);
        const required = error.memoryRequired;
        assert.ok(Number.isSafeInteger(required) && required > 4096, `${form}: ${required}`);
        // The figure is exact: the need itself passes, one byte less does not.
        assert.ok(kelvarin.unxzSync(packed, { memlimit: required }).equals(text), form);
        assert.throws(() => kelvarin.unxzSync(packed, { memlimit: required - 1 }), { code: 'LZMA_MEMLIMIT_ERROR' });
        // xz's words, then the option that set the limit.
        const mib = Math.ceil(required / 2 ** 20);
        assert.equal(error.hint, `${mib} MiB of memory is required. The limit is 4096 B, set by ` +
          `options.memlimit: give at least ${required}, or leave it out for no limit.`, form);
      }
    });
  }

  test("the need is the one xz's listing gives, and a BigInt or a limit over 1 MiB shows as xz shows it", async () => {
    const packed = kelvarin.xzSync(text, { preset: 6 });
    const error = await errorOf(promises.unxz(packed, { memlimit: 1n << 20n }));
    assert.equal(error.memoryLimit, 2 ** 20);
    assert.match(error.hint, /^9 MiB of memory is required\. The limit is 1 MiB, set by options\.memlimit/);
    // xz -lvv --robot: the 15th field of a block line is the memory its decoder needs.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-memlimit-'));
    try {
      fs.writeFileSync(path.join(dir, 'six.xz'), packed);
      const listed = execFileSync('xz', ['-lvv', '--robot', path.join(dir, 'six.xz')], { encoding: 'utf8' });
      const block = listed.split('\n').find((line) => line.startsWith('block\t'));
      assert.equal(Number(block.split('\t')[14]), error.memoryRequired);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a threaded stream decoder gives the limit and the option, with the need where it is known', async () => {
    const packed = kelvarin.xzSync(text, { preset: 1, threads: 2, blockSize: 65536 });
    const decoder = kelvarin.createUnxz({ memlimit: 4096, threads: 4 });
    decoder.end(packed);
    const error = await errorOf(collect(decoder));
    assert.equal(error.code, 'LZMA_MEMLIMIT_ERROR');
    assert.equal(error.memoryLimit, 4096);
    assert.match(error.hint, /The limit is 4096 B, set by options\.memlimit/);
  });

  test('truncated input: LZMA_BUF_ERROR as before, with a hint that points at finishFlush', async () => {
    const packed = kelvarin.xzSync(text, { preset: 1 });
    // [label, input]: cut in the block, in the index, and only the stream header.
    const cuts = [
      ['in the block', packed.subarray(0, packed.length >> 1)],
      ['in the index', packed.subarray(0, packed.length - 14)],
      ['the stream header only', packed.subarray(0, 12)],
    ];
    for (const [label, input] of cuts) {
      for (const [form, decode] of Object.entries(decodeForms)) {
        const error = await errorOf(decode(input));
        assert.equal(error.code, 'LZMA_BUF_ERROR', `${label}, ${form}`);
        assert.equal(error.message, 'Unexpected end of input');
        assert.match(error.hint, /decode with finishFlush: LZMA_SYNC_FLUSH, which gives what was decoded/, `${label}, ${form}`);
        // What the hint says works.
        const prefix = Buffer.from(await decode(input, { finishFlush: constants.LZMA_SYNC_FLUSH }));
        assert.ok(prefix.equals(text.subarray(0, prefix.length)), `${label}, ${form}`);
      }
    }
  });
});
