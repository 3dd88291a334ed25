// The habits a zlib user brings: `level` for the preset, liblzma's LZMA_PRESET_EXTREME flag in
// the preset, `finishFlush` on the decoders, a clear "not .xz" for any input that cannot begin an
// .xz stream, and unknown options ignored. Each is checked beside zlib's answer to the same call
// where zlib has one, and beside the xz tool where the verdict is about the format.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const zlib = require('node:zlib');
const { promisify } = require('node:util');
const { pipeline } = require('node:stream/promises');
const kelvarin = require('..');
const promises = require('../lib/promises');
const { XZ_MAGIC } = require('./helpers/xz-fixtures');
const { sampleText } = require('./helpers/samples');
const { collect } = require('./helpers/streams');

const { constants } = kelvarin;
const { LZMA_PRESET_EXTREME, LZMA_SYNC_FLUSH, LZMA_FULL_FLUSH, LZMA_FINISH } = constants;

// Text that compresses well but not trivially, so that presets give different output.
const data = sampleText(300000, 12345);

// Every decoding form, each resolving to the output or rejecting with the error.
const decoders = {
  unxzSync: async (input, opts) => kelvarin.unxzSync(input, opts),
  'unxz (callback)': (input, opts) => promisify(kelvarin.unxz)(input, opts),
  'promises.unxz': (input, opts) => promises.unxz(input, opts),
  'promises.unxz, 4 threads': (input, opts) => promises.unxz(input, { ...opts, threads: 4 }),
  createUnxz: (input, opts) => {
    const decoder = kelvarin.createUnxz(opts);
    decoder.end(input);
    return collect(decoder);
  },
  'createUnxz, 4 threads': (input, opts) => {
    const decoder = kelvarin.createUnxz({ ...opts, threads: 4 });
    // Written in pieces, so that the stream sees the input arrive as a pipe would give it.
    const pieces = [];
    for (let at = 0; at < input.length; at += 4096) pieces.push(input.subarray(at, at + 4096));
    const written = pipeline(async function* source() { yield* pieces; }, decoder);
    return Promise.all([collect(decoder), written]).then(([out]) => out);
  },
  XzDecompressionStream: (input, opts) =>
    new Response(new Blob([input]).stream().pipeThrough(new kelvarin.XzDecompressionStream(opts)))
      .arrayBuffer()
      .then((bytes) => Buffer.from(bytes)),
};

function errorOf(promise) {
  return promise.then(
    () => assert.fail('expected an error'),
    (error) => error,
  );
}

describe('level, as zlib users name the preset', () => {
  test('level gives the output of the same preset, in every encoding form', async () => {
    for (const level of [0, 1, 6, 9]) {
      const expected = kelvarin.xzSync(data, { preset: level });
      assert.ok(kelvarin.xzSync(data, { level }).equals(expected), `xzSync level ${level}`);
      assert.ok((await promises.xz(data, { level })).equals(expected), `xz level ${level}`);
      const encoder = kelvarin.createXz({ level });
      encoder.end(data);
      assert.ok((await collect(encoder)).equals(expected), `createXz level ${level}`);
    }
    // Before, level was ignored and preset 6 used: level 0 must not give preset 6's output.
    assert.ok(!kelvarin.xzSync(data, { level: 0 }).equals(kelvarin.xzSync(data)));
  });

  test("level -1 is the default, as zlib's Z_DEFAULT_COMPRESSION is", () => {
    assert.ok(kelvarin.xzSync(data, { level: -1 }).equals(kelvarin.xzSync(data)));
    assert.ok(zlib.gzipSync(data, { level: -1 }).equals(zlib.gzipSync(data)));
  });

  test('level and preset together must agree', () => {
    const same = kelvarin.xzSync(data, { level: 3, preset: 3 });
    assert.ok(same.equals(kelvarin.xzSync(data, { preset: 3 })));
    for (const make of [() => kelvarin.xzSync('x', { level: 1, preset: 9 }), () => kelvarin.createXz({ level: 0, preset: 6 })]) {
      assert.throws(make, {
        name: 'TypeError',
        code: 'ERR_INCOMPATIBLE_OPTION_PAIR',
        message: /^Option "level" cannot be used in combination with option "preset" unless both are the same\. Received level \d and preset \d$/,
      });
    }
  });

  test("a bad level fails as zlib's does: the same error class, code and option name", async () => {
    for (const level of [10, -2, '1', null]) {
      let zlibError;
      try {
        zlib.gzipSync('x', { level });
      } catch (error) {
        zlibError = error;
      }
      assert.ok(zlibError, `zlib refuses level ${level}`);
      const expected = { name: zlibError.name, code: zlibError.code, message: /"options\.level"/ };
      assert.throws(() => kelvarin.xzSync('x', { level }), expected, `level ${level}`);
      await assert.rejects(promises.xz('x', { level }), expected, `promise level ${level}`);
    }
    assert.throws(() => kelvarin.xzSync('x', { level: 10 }), {
      message: 'The value of "options.level" is out of range. It must be >= -1 and <= 9. Received 10',
    });
  });

});

describe('preset with LZMA_PRESET_EXTREME', () => {
  const extreme = kelvarin.xzSync(data, { preset: 9, extreme: true });

  test('9 | LZMA_PRESET_EXTREME, signed or unsigned, is the extreme preset', () => {
    const signed = 9 | LZMA_PRESET_EXTREME;
    assert.ok(signed < 0, 'the bitwise or gives a negative number');
    for (const preset of [signed, signed >>> 0]) {
      assert.ok(kelvarin.xzSync(data, { preset }).equals(extreme), `preset ${preset}`);
      assert.ok(kelvarin.xzSync(data, { level: preset }).equals(extreme), `level ${preset}`);
    }
    assert.ok(kelvarin.xzSync(data, { preset: signed, extreme: true }).equals(extreme));
  });

  test('it writes what `xz -9e` writes', () => {
    assert.ok(extreme.equals(execFileSync('xz', ['-9e', '-T1', '-c'], { input: data })));
    const zeroExtreme = kelvarin.xzSync(data, { preset: 0 | LZMA_PRESET_EXTREME });
    assert.ok(zeroExtreme.equals(execFileSync('xz', ['-0e', '-T1', '-c'], { input: data })));
  });

  test('other bits, or a level past 9 with the flag, stay out of range', () => {
    for (const preset of [10 | LZMA_PRESET_EXTREME, 9 | 0x40, LZMA_PRESET_EXTREME * 2, -1, 2 ** 32 + 6]) {
      assert.throws(() => kelvarin.xzSync('x', { preset }), {
        name: 'RangeError',
        code: 'ERR_OUT_OF_RANGE',
        message: `The value of "options.preset" is out of range. It must be >= 0 and <= 9. Received ${preset}`,
      });
    }
  });

  test('with threads, the encoder sizes its threads for the extreme preset it runs', () => {
    const out = kelvarin.xzSync(data, { preset: 1 | LZMA_PRESET_EXTREME, threads: 0 });
    assert.ok(kelvarin.unxzSync(out).equals(data));
  });
});

describe('finishFlush on the decoders', () => {
  const packed = kelvarin.xzSync(data, { preset: 1 });
  const gzipped = zlib.gzipSync(data, { level: 1 });
  const half = (bytes) => bytes.subarray(0, bytes.length >> 1);

  test("zlib's habit: a truncated input with Z_SYNC_FLUSH gives a prefix of the data, by default an error", () => {
    const prefix = zlib.gunzipSync(half(gzipped), { finishFlush: zlib.constants.Z_SYNC_FLUSH });
    assert.ok(prefix.length > 0 && prefix.length < data.length);
    assert.ok(prefix.equals(data.subarray(0, prefix.length)));
    assert.throws(() => zlib.gunzipSync(half(gzipped)), { code: 'Z_BUF_ERROR' });
  });

  for (const [form, decode] of Object.entries(decoders)) {
    test(`${form}: the same habit with LZMA_SYNC_FLUSH, and LZMA_BUF_ERROR by default`, async () => {
      const out = await decode(half(packed), { finishFlush: LZMA_SYNC_FLUSH });
      assert.ok(out.length > 0 && out.length < data.length, `${out.length} bytes`);
      assert.ok(out.equals(data.subarray(0, out.length)));
      for (const opts of [undefined, { finishFlush: LZMA_FINISH }]) {
        const error = await errorOf(decode(half(packed), opts));
        assert.equal(error.code, 'LZMA_BUF_ERROR');
        assert.equal(error.message, 'Unexpected end of input');
      }
      assert.ok((await decode(packed, { finishFlush: LZMA_SYNC_FLUSH })).equals(data), 'whole input');
    });
  }

  test('every cut gives what the input holds: header, block, index, a second stream', () => {
    const two = Buffer.concat([packed, kelvarin.xzSync('second stream')]);
    const whole = Buffer.concat([data, Buffer.from('second stream')]);
    const cases = [
      [3, 0],
      [12, 0],
      [packed.length - 20, data.length],
      [packed.length, data.length],
      [packed.length + 6, data.length],
      [two.length - 1, whole.length],
    ];
    for (const [cut, at] of cases) {
      const out = kelvarin.unxzSync(two.subarray(0, cut), { finishFlush: LZMA_SYNC_FLUSH });
      assert.ok(out.equals(whole.subarray(0, at)), `cut at ${cut}: ${out.length} bytes`);
    }
    const mid = kelvarin.unxzSync(two.subarray(0, 1000), { finishFlush: LZMA_FULL_FLUSH });
    assert.ok(mid.length > 0 && mid.equals(data.subarray(0, mid.length)), 'LZMA_FULL_FLUSH acts alike');
  });

  test('corrupt data and the output limit are still errors, as with zlib', () => {
    const corrupt = Buffer.from(packed);
    corrupt[200] ^= 0xff;
    assert.throws(() => kelvarin.unxzSync(corrupt, { finishFlush: LZMA_SYNC_FLUSH }), { code: 'LZMA_DATA_ERROR' });
    const badGzip = Buffer.from(gzipped);
    badGzip[100] ^= 0xff;
    assert.throws(() => zlib.gunzipSync(badGzip, { finishFlush: zlib.constants.Z_SYNC_FLUSH }), { code: 'Z_DATA_ERROR' });
    assert.throws(() => kelvarin.unxzSync(half(packed), { finishFlush: LZMA_SYNC_FLUSH, maxOutputLength: 1000 }), {
      code: 'ERR_BUFFER_TOO_LARGE',
    });
  });

  test("a bad finishFlush fails with zlib's error class and code", () => {
    for (const finishFlush of [99, 'x']) {
      let zlibError;
      try {
        zlib.gunzipSync(gzipped, { finishFlush });
      } catch (error) {
        zlibError = error;
      }
      const expected = { name: zlibError.name, code: zlibError.code, message: /"options\.finishFlush"/ };
      assert.throws(() => kelvarin.unxzSync(packed, { finishFlush }), expected);
      assert.throws(() => kelvarin.createUnxz({ finishFlush }), expected);
    }
    assert.throws(() => kelvarin.unxzSync(packed, { finishFlush: constants.LZMA_RUN }), {
      code: 'ERR_OUT_OF_RANGE',
      message: /It must be LZMA_SYNC_FLUSH \(1\), LZMA_FULL_FLUSH \(2\) or LZMA_FINISH \(3\)\. Received 0$/,
    });
  });
});

describe('input that cannot begin an .xz stream is LZMA_FORMAT_ERROR however short', () => {
  const real = kelvarin.xzSync('x');
  // [label, input, code]: what `xz -d` says decides, as the second column of its message.
  const cases = [
    ["'garbage!'", Buffer.from('garbage!'), 'LZMA_FORMAT_ERROR'],
    ['one byte', Buffer.from('g'), 'LZMA_FORMAT_ERROR'],
    ['one zero byte', Buffer.from([0]), 'LZMA_FORMAT_ERROR'],
    ['11 bytes of text', Buffer.from('hello world'), 'LZMA_FORMAT_ERROR'],
    ['20 bytes of text', Buffer.from('twenty bytes of text'), 'LZMA_FORMAT_ERROR'],
    ['the magic with its third byte wrong', Buffer.from([0xfd, 0x37, 0x7b]), 'LZMA_FORMAT_ERROR'],
    ['the magic with its last byte wrong', Buffer.from([0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x01]), 'LZMA_FORMAT_ERROR'],
    ['the first byte of the magic', XZ_MAGIC.subarray(0, 1), 'LZMA_BUF_ERROR'],
    ['three bytes of the magic', XZ_MAGIC.subarray(0, 3), 'LZMA_BUF_ERROR'],
    ['the magic', XZ_MAGIC, 'LZMA_BUF_ERROR'],
    ['11 bytes of a stream header', real.subarray(0, 11), 'LZMA_BUF_ERROR'],
  ];
  const xzWords = { 'File format not recognized': 'LZMA_FORMAT_ERROR', 'Unexpected end of input': 'LZMA_BUF_ERROR' };

  test('xz -d gives the same verdicts, where the input has six bytes or is not .xz', () => {
    // xz tells the format from a file's first six bytes, so it calls a shorter true prefix of the
    // magic "not recognized"; the library, which may be a stream given the rest later, calls it
    // truncated.
    for (const [label, input, code] of cases.filter(([, i, c]) => i.length >= 6 || c === 'LZMA_FORMAT_ERROR')) {
      const r = spawnSync('xz', ['-dc'], { input, encoding: 'utf8' });
      const word = Object.keys(xzWords).find((w) => r.stderr.includes(w));
      assert.equal(xzWords[word], code, `${label}: ${r.stderr}`);
    }
  });

  for (const [form, decode] of Object.entries(decoders)) {
    test(`${form}`, async () => {
      for (const [label, input, code] of cases) {
        const error = await errorOf(decode(input));
        assert.equal(error.code, code, label);
        if (code === 'LZMA_FORMAT_ERROR') {
          assert.equal(error.message, 'File format not recognized');
          // finishFlush forgives an early end, never input that is not .xz.
          const again = await errorOf(decode(input, { finishFlush: LZMA_SYNC_FLUSH }));
          assert.equal(again.code, code, `${label} with LZMA_SYNC_FLUSH`);
        } else {
          assert.equal((await decode(input, { finishFlush: LZMA_SYNC_FLUSH })).length, 0, label);
        }
      }
    });
  }

  test('a stream fails as soon as its first bytes rule .xz out, before the input ends', async () => {
    const decoder = kelvarin.createUnxz();
    const failed = new Promise((resolve) => decoder.on('error', resolve));
    decoder.write(Buffer.from('g'));
    assert.equal((await failed).code, 'LZMA_FORMAT_ERROR');
  });
});

test('unknown options are ignored, as zlib ignores them', async () => {
  const odd = { windowBits: 15, strategy: 1, memLevel: 8, dictionary: Buffer.alloc(4), bogus: true };
  assert.ok(kelvarin.xzSync(data, odd).equals(kelvarin.xzSync(data)));
  assert.ok(kelvarin.unxzSync(kelvarin.xzSync(data), odd).equals(data));
  assert.ok((await promises.unxz(await promises.xz(data, odd), odd)).equals(data));
  assert.ok(zlib.gunzipSync(zlib.gzipSync(data, { bogus: true }), { bogus: true }).equals(data));
});

// Every option of zlib's constructors and one-shot calls, and what each does here: honoured,
// refused with a message that names it, or ignored as zlib's gzip ignores brotli's `params`
// and its brotli ignores `level`, `windowBits`, `memLevel` and `strategy` (then the README's
// differences from zlib name it).
describe("zlib's options, each honoured, refused or documented as ignored", () => {
  const readme = require('node:fs').readFileSync(require('node:path').join(__dirname, '..', 'README.md'), 'utf8');
  const differences = /^## Differences from zlib\n([\s\S]*?)^## /m.exec(readme)?.[1] ?? '';
  const plain = kelvarin.xzSync(data, { preset: 1 });
  const refusal = (pattern) => ({ code: 'ERR_INVALID_ARG_VALUE', message: pattern });
  const cases = {
    level: ['honoured', () => assert.ok(!kelvarin.xzSync(data, { level: 0 }).equals(kelvarin.xzSync(data)))],
    chunkSize: ['honoured', async () => {
      const sizes = [];
      const encoder = kelvarin.createXz({ preset: 0, chunkSize: 1024 });
      encoder.end(sampleText(200000, 7));
      await collect(encoder, (chunk) => sizes.push(chunk.length));
      assert.ok(sizes.length > 1 && sizes.every((size) => size <= 1024), `${sizes}`);
    }],
    maxOutputLength: ['honoured', () => assert.throws(() => kelvarin.unxzSync(plain, { maxOutputLength: 1000 }), { code: 'ERR_BUFFER_TOO_LARGE' })],
    finishFlush: ['honoured', () => {
      const half = plain.subarray(0, plain.length >> 1);
      assert.ok(kelvarin.unxzSync(half, { finishFlush: LZMA_SYNC_FLUSH }).length > 0);
      // An encoder always ends its stream; zlib's would leave it open, which no reader takes.
      for (const call of [() => kelvarin.xzSync(data, { finishFlush: LZMA_SYNC_FLUSH }), () => kelvarin.createXz({ finishFlush: LZMA_FULL_FLUSH })]) {
        assert.throws(call, refusal(/^The property 'options\.finishFlush' must be LZMA_FINISH \(3\) on an encoder/));
      }
      assert.ok(kelvarin.xzSync(data, { preset: 1, finishFlush: LZMA_FINISH }).equals(plain));
    }],
    flush: ['honoured', () => {
      // Checked at length in the test of the flush option below; here its value is checked.
      for (const make of [kelvarin.createXz, kelvarin.createUnxz]) {
        assert.throws(() => make({ flush: LZMA_FINISH }), { code: 'ERR_OUT_OF_RANGE', message: /"options\.flush" .* It must be LZMA_RUN \(0\), LZMA_SYNC_FLUSH \(1\) or LZMA_FULL_FLUSH \(2\)\. Received 3$/ });
        assert.throws(() => make({ flush: 'sync' }), { code: 'ERR_INVALID_ARG_TYPE', message: /"options\.flush" property must be of type number/ });
      }
    }],
    info: ['refused', async () => {
      assert.deepEqual(Object.keys(zlib.gzipSync(data, { info: true })), ['buffer', 'engine']);
      const pattern = /^The property 'options\.info' is not supported: the one-shot calls give the Buffer alone/;
      assert.throws(() => kelvarin.xzSync(data, { info: true }), refusal(pattern));
      assert.throws(() => kelvarin.unxzSync(plain, { info: true }), refusal(pattern));
      assert.throws(() => kelvarin.xz(data, { info: 1 }, () => assert.fail('no callback')), refusal(pattern));
      await assert.rejects(promises.unxz(plain, { info: true }), refusal(pattern));
      assert.ok(kelvarin.xzSync(data, { preset: 1, info: false }).equals(plain));
    }],
    windowBits: ['ignored', null],
    memLevel: ['ignored', null],
    strategy: ['ignored', null],
    dictionary: ['ignored', null],
    params: ['ignored', null],
  };
  const odd = { windowBits: 9, memLevel: 1, strategy: zlib.constants.Z_HUFFMAN_ONLY, dictionary: Buffer.from('dict'), params: { 0: 1 } };

  for (const [name, [verdict, check]] of Object.entries(cases)) {
    test(`${name}: ${verdict}`, async () => {
      if (verdict !== 'ignored') {
        await check();
        return;
      }
      const given = { preset: 1, [name]: odd[name] };
      assert.ok(kelvarin.xzSync(data, given).equals(plain));
      assert.ok(kelvarin.unxzSync(plain, given).equals(data));
      assert.match(differences, new RegExp(`\`${name}\``), `the README's differences from zlib name ${name}`);
    });
  }

  test('the table holds every option of zlib and of its brotli', () => {
    // The names that Node's documentation gives for zlib's options and brotli's.
    const zlibNames = ['flush', 'finishFlush', 'chunkSize', 'windowBits', 'level', 'memLevel', 'strategy', 'dictionary', 'info', 'maxOutputLength', 'params'];
    assert.deepEqual(Object.keys(cases).sort(), zlibNames.sort());
  });
});

describe('the flush option makes each write decodable, as zlib\'s does', () => {
  const input = sampleText(400000, 99);
  const pieces = [input.subarray(0, 1000), input.subarray(1000, 150000), input.subarray(150000)];
  // [label, encoder options]: each encoder the streams can run.
  const encoders = [
    ['one thread, LZMA_SYNC_FLUSH', { flush: LZMA_SYNC_FLUSH }],
    ['one thread, LZMA_FULL_FLUSH', { flush: LZMA_FULL_FLUSH }],
    ['two threads', { flush: LZMA_SYNC_FLUSH, threads: 2 }],
    ['two threads and a block size', { flush: LZMA_FULL_FLUSH, threads: 2, blockSize: 65536 }],
  ];

  test("zlib's habit: after each write with Z_SYNC_FLUSH the output decodes to all written", async () => {
    const gzip = zlib.createGzip({ flush: zlib.constants.Z_SYNC_FLUSH });
    const out = [];
    gzip.on('data', (chunk) => out.push(chunk));
    await new Promise((resolve) => gzip.write(pieces[0], resolve));
    await new Promise((resolve) => setImmediate(resolve));
    const sofar = zlib.gunzipSync(Buffer.concat(out), { finishFlush: zlib.constants.Z_SYNC_FLUSH });
    assert.ok(sofar.equals(pieces[0]));
    gzip.destroy();
  });

  for (const [label, opts] of encoders) {
    test(label, async () => {
      const encoder = kelvarin.createXz({ preset: 1, ...opts });
      const out = [];
      encoder.on('data', (chunk) => out.push(chunk));
      let written = 0;
      for (const piece of pieces) {
        await new Promise((resolve, reject) => encoder.write(piece, (error) => (error ? reject(error) : resolve())));
        await new Promise((resolve) => setImmediate(resolve));
        written += piece.length;
        const sofar = kelvarin.unxzSync(Buffer.concat(out), { finishFlush: LZMA_SYNC_FLUSH });
        assert.ok(sofar.equals(input.subarray(0, written)), `after ${written} bytes: ${sofar.length} decoded`);
      }
      encoder.end();
      await new Promise((resolve) => encoder.on('end', resolve));
      assert.ok(kelvarin.unxzSync(Buffer.concat(out)).equals(input));
    });
  }

  test('without it, an encoder holds data back for better compression', async () => {
    const encoder = kelvarin.createXz({ preset: 1 });
    const out = [];
    encoder.on('data', (chunk) => out.push(chunk));
    await new Promise((resolve) => encoder.write(pieces[0], resolve));
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(kelvarin.unxzSync(Buffer.concat(out), { finishFlush: LZMA_SYNC_FLUSH }).length, 0);
    encoder.destroy();
  });

  test('a decoder takes the option and gives out what each write holds either way', async () => {
    const packed = kelvarin.xzSync(input, { preset: 1 });
    for (const flush of [undefined, LZMA_SYNC_FLUSH]) {
      const decoder = kelvarin.createUnxz({ flush });
      decoder.end(packed);
      assert.ok((await collect(decoder)).equals(input));
    }
  });
});

describe("zlib's params()", () => {
  // [label, stream]: zlib has params() on every stream; here it is refused with the way out.
  const streams = [
    ['an encoder', () => kelvarin.createXz(), /^params\(\) cannot change the preset of an \.xz stream being written: .* concatenated \.xz streams decode as one/],
    ['a threaded encoder', () => kelvarin.createXz({ threads: 2 }), /^params\(\) cannot change the preset/],
    ['a decoder', () => kelvarin.createUnxz(), /^params\(\) has nothing to change on a decoder/],
  ];
  for (const [label, make, message] of streams) {
    test(`${label} refuses it, with zlib's arguments or without`, () => {
      const stream = make();
      assert.equal(typeof zlib.createGzip().params, 'function');
      for (const args of [[9, 0, () => assert.fail('no callback')], []]) {
        assert.throws(() => stream.params(...args), { name: 'Error', code: 'ERR_METHOD_NOT_IMPLEMENTED', message });
      }
      stream.destroy();
    });
  }

  test('the alternative its message gives: a second stream after the first decodes as one', async () => {
    const first = kelvarin.xzSync(data.subarray(0, 1000), { preset: 0 });
    const second = kelvarin.xzSync(data.subarray(1000), { preset: 9 });
    const joined = Buffer.concat([first, second]);
    assert.ok(kelvarin.unxzSync(joined).equals(data));
    assert.ok(execFileSync('xz', ['-dc'], { input: joined }).equals(data));
  });
});
