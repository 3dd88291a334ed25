// Option and argument checks: each bad value gets Node's error shape and a message that names
// the option and the value received, in every form that takes it.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const kelvarin = require('..');
const promises = require('../lib/promises');
const { bcjFilters } = require('../lib/options');

const { constants } = kelvarin;

// [options, error class, code, message pattern]; encoder options are also given to streams.
const encoderCases = [
  ['x', TypeError, 'ERR_INVALID_ARG_TYPE', /^The "options" argument must be of type object\. Received type string \('x'\)$/],
  [{ preset: '6' }, TypeError, 'ERR_INVALID_ARG_TYPE', /^The "options\.preset" property must be of type number\. Received type string \('6'\)$/],
  [{ preset: 10 }, RangeError, 'ERR_OUT_OF_RANGE', /^The value of "options\.preset" is out of range\. It must be >= 0 and <= 9\. Received 10$/],
  [{ preset: -1 }, RangeError, 'ERR_OUT_OF_RANGE', /It must be >= 0 and <= 9\. Received -1$/],
  [{ preset: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.preset" is out of range\. It must be an integer\. Received 1\.5$/],
  [{ preset: NaN }, RangeError, 'ERR_OUT_OF_RANGE', /It must be an integer\. Received NaN$/],
  [{ extreme: 1 }, TypeError, 'ERR_INVALID_ARG_TYPE', /^The "options\.extreme" property must be of type boolean\. Received type number \(1\)$/],
  [{ check: 'md5' }, TypeError, 'ERR_INVALID_ARG_VALUE', /^The property 'options\.check' must be 'crc64', 'crc32', 'sha256', 'none' or an LZMA_CHECK_\* constant\. Received 'md5'$/],
  [{ check: 2 }, TypeError, 'ERR_INVALID_ARG_VALUE', /'options\.check' .* Received 2$/],
  [{ check: {} }, TypeError, 'ERR_INVALID_ARG_TYPE', /"options\.check" property must be of type string or number\. Received an instance of Object$/],
  [{ threads: -1 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.threads" is out of range\. It must be >= 0 and <= 4294967295\. Received -1$/],
  [{ threads: '2' }, TypeError, 'ERR_INVALID_ARG_TYPE', /"options\.threads" property must be of type number/],
  [{ filters: ['x86', 'lzma2'] }, TypeError, 'ERR_INVALID_ARG_VALUE', 
    // The filters that the linked liblzma can encode with, as the module found them at load.
    new RegExp(`^The property 'options\\.filters\\[1\\]' must be one of ${Object.keys(bcjFilters).map((name) => `'${name}'`).join(', ')} or the id of one\\. Received 'lzma2'$`)],
  [{ filters: [constants.LZMA_FILTER_DELTA] }, TypeError, 'ERR_INVALID_ARG_VALUE', /'options\.filters\[0\]' .* Received 3$/],
  [{ filters: ['x86', 'arm', 'sparc'] }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.filters\.length" is out of range\. It must be <= 2\. Received 3$/],
  [{ filters: {} }, TypeError, 'ERR_INVALID_ARG_TYPE', /"options\.filters" property must be of type string, number or an Array/],
  [{ chunkSize: 63 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.chunkSize" is out of range\. It must be >= 64 and <= 536870912\. Received 63$/],
  [{ maxOutputLength: 0 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.maxOutputLength" is out of range\. It must be >= 1 and <= \d+\. Received 0$/],
  [{ signal: {} }, TypeError, 'ERR_INVALID_ARG_TYPE', /^The "options\.signal" property must be an instance of AbortSignal\. Received an instance of Object$/],
];

const decoderCases = [
  [{ memlimit: -1 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.memlimit" is out of range\. It must be an integer >= 0 and <= 9007199254740991\. Received -1$/],
  [{ memlimit: 2 ** 53 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.memlimit" is out of range/],
  [{ memlimit: 1n << 64n }, RangeError, 'ERR_OUT_OF_RANGE', /It must be >= 0 and <= 2 \*\* 64 - 1\. Received 18446744073709551616n$/],
  [{ memlimit: '1' }, TypeError, 'ERR_INVALID_ARG_TYPE', /"options\.memlimit" property must be of type number or bigint\. Received type string \('1'\)$/],
  [{ maxOutputLength: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE', /"options\.maxOutputLength" .* It must be an integer/],
];

// Each form with a way to bring its error out: thrown, rejected, or thrown by the factory.
const forms = {
  xzSync: (o) => kelvarin.xzSync('x', o),
  xz: (o) => kelvarin.xz('x', o, () => assert.fail('no callback after a bad option')),
  'promises.xz': (o) => promises.xz('x', o),
  createXz: (o) => kelvarin.createXz(o),
  XzCompressionStream: (o) => new kelvarin.XzCompressionStream(o),
};
const decodeForms = {
  unxzSync: (o) => kelvarin.unxzSync('x', o),
  unxz: (o) => kelvarin.unxz('x', o, () => assert.fail('no callback after a bad option')),
  'promises.unxz': (o) => promises.unxz('x', o),
  createUnxz: (o) => kelvarin.createUnxz(o),
  XzDecompressionStream: (o) => new kelvarin.XzDecompressionStream(o),
};

async function expectError(call, [options, type, code, message]) {
  let result;
  try {
    result = call(options);
  } catch (error) {
    assert.ok(error instanceof type, `${error}`);
    assert.equal(error.code, code);
    assert.match(error.message, message);
    return;
  }
  await assert.rejects(result, (error) => {
    assert.ok(error instanceof type);
    assert.equal(error.code, code);
    assert.match(error.message, message);
    return true;
  });
}

describe('options', { timeout: 30000 }, () => {
  for (const [name, call] of Object.entries(forms)) {
    test(`${name} checks the encoder options`, async () => {
      for (const row of encoderCases) await expectError(call, row);
    });
  }
  for (const [name, call] of Object.entries(decodeForms)) {
    test(`${name} checks the decoder options`, async () => {
      const shared = ['chunkSize', 'maxOutputLength', 'signal'];
      const common = encoderCases.filter(
        ([o]) => typeof o !== 'object' || shared.some((key) => key in o),
      );
      for (const row of [...decoderCases, ...common]) await expectError(call, row);
    });
  }

  test('absent, undefined and null options take the defaults', () => {
    for (const options of [undefined, null, {}, { preset: undefined }]) {
      const defaults = kelvarin.xzSync('abc', { preset: 6, check: 'crc64' });
      assert.deepEqual(kelvarin.xzSync('abc', options), defaults);
    }
  });
});

describe('arguments', { timeout: 30000 }, () => {
  const badInputs = [
    [undefined, /Received undefined$/],
    [null, /Received null$/],
    [42, /Received type number \(42\)$/],
    [{}, /Received an instance of Object$/],
    [[1, 2], /Received an instance of Array$/],
  ];
  test('the input must be a string, Buffer, TypedArray, DataView or ArrayBuffer', async () => {
    const prefix =
      'The "buffer" argument must be of type string or an instance of Buffer, TypedArray, ' +
      'DataView, or ArrayBuffer.';
    for (const [input, received] of badInputs) {
      const shape = { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' };
      const check = (error) => {
        assert.equal(error.name, 'TypeError');
        assert.equal(error.code, 'ERR_INVALID_ARG_TYPE');
        assert.ok(error.message.startsWith(prefix), error.message);
        assert.match(error.message, received);
        return true;
      };
      assert.throws(() => kelvarin.xzSync(input), check);
      assert.throws(() => kelvarin.unxzSync(input), check);
      assert.throws(() => kelvarin.xz(input, () => {}), check);
      assert.throws(() => kelvarin.unxz(input, {}, () => {}), check);
      await assert.rejects(promises.xz(input), check);
      await assert.rejects(promises.unxz(input), shape);
    }
  });

  test('the callback must be a function, and is checked first', () => {
    for (const fn of [kelvarin.xz, kelvarin.unxz]) {
      for (const callback of [undefined, null, 'cb', {}]) {
        assert.throws(() => fn('x', {}, callback), {
          name: 'TypeError',
          code: 'ERR_INVALID_ARG_TYPE',
          message: /^The "callback" argument must be of type function\./,
        });
      }
      assert.throws(() => fn(undefined), { message: /"callback" argument/ });
    }
  });

  test('flush takes LZMA_SYNC_FLUSH or LZMA_FULL_FLUSH', () => {
    const stream = kelvarin.createXz();
    assert.throws(() => stream.flush('sync'), {
      code: 'ERR_INVALID_ARG_TYPE',
      message: /"kind" argument must be of type number/,
    });
    assert.throws(() => stream.flush(constants.LZMA_FINISH), {
      code: 'ERR_INVALID_ARG_VALUE',
      message: /'kind' must be LZMA_SYNC_FLUSH or LZMA_FULL_FLUSH\. Received 3$/,
    });
    stream.destroy();
  });
});

describe('threads: 0 where the runtime will not tell the RAM', () => {
  const os = require('node:os');
  const { encoderOptions, encoderMemusage, defaultBlockSize } = require('../lib/options');
  // Deno without --allow-sys throws from os.totalmem(); a runtime may also answer 0.
  const refusals = [
    ['a permission error', () => {
      throw Object.assign(new Error('Requires sys access to "systemMemoryInfo"'), { name: 'NotCapable' });
    }],
    ['zero', () => 0],
  ];
  for (const [label, totalmem] of refusals) {
    test(`${label}: the encoder fits its threads to a quarter of 128 MiB, as xz assumes`, () => {
      const real = os.totalmem;
      os.totalmem = totalmem;
      try {
        for (const preset of [0, 1, 6]) {
          const { threads } = encoderOptions({ threads: 0, preset });
          const fits = (n) => encoderMemusage({ threads: n, preset, blockSize: defaultBlockSize(preset) }) <= 32 * 2 ** 20;
          assert.ok(threads >= 1 && threads <= os.availableParallelism(), `preset ${preset}: ${threads}`);
          assert.ok(threads === 1 || fits(threads), `preset ${preset}: ${threads} threads fit`);
          assert.ok(threads === os.availableParallelism() || !fits(threads + 1), `preset ${preset}: no more fit`);
        }
        assert.ok(kelvarin.unxzSync(kelvarin.xzSync('fits', { threads: 0, preset: 0 })).equals(Buffer.from('fits')));
      } finally {
        os.totalmem = real;
      }
    });
  }
});
