// codeSync: the argument checks in their order, window bounds, the coding result, and Buffers
// that a valueOf detaches or shrinks in the middle of the checks.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { native, encoderOptions, decoderOptions, runSync, encode } = require('./helpers/native');
const { mixedData } = require('./helpers/samples');

const { LZMA, LZMA_RUN, LZMA_FINISH, LZMA_OK, LZMA_STREAM_END, LZMA_PROG_ERROR } = native;

const COUNT6 = 'Invalid arguments: LZMA::Code requires 6 arguments (flushFlag, input_buffer, input_offset, availInBefore, output_buffer, output_offset)';
const IN_TYPE = "Invalid argument: 'input_buffer' must be a Buffer";
const OUT_TYPE = "Invalid argument: 'output_buffer' must be a Buffer";
const IN_BOUNDS = 'Input offset out of bounds!';
const OUT_BOUNDS = 'Output offset exceeds buffer length';

const encoder = () => new LZMA(native.STREAM_ENCODE, encoderOptions());

function check(stream, args, Kind, message) {
  let caught;
  try {
    stream.codeSync(...args);
  } catch (e) {
    caught = e;
  }
  assert.ok(caught, `expected "${message}"`);
  assert.equal(caught.constructor, Kind, caught.message);
  assert.equal(caught.message, message);
  assert.equal('code' in caught, false);
}

describe('codeSync argument checks', () => {
  const input = Buffer.alloc(16, 1);
  const out = Buffer.alloc(64);
  const cases = [
    ['five arguments', [0, input, 0, 16, out], Error, COUNT6],
    ['seven arguments', [0, input, 0, 16, out, 0, () => {}], Error, COUNT6],
    ['string flushFlag', ['0', input, 0, 16, out, 0], Error, 'flushFlag must be an integer'],
    ['undefined input', [0, undefined, 0, 16, out, 0], TypeError, IN_TYPE],
    ['array input', [0, [1, 2], 0, 2, out, 0], TypeError, IN_TYPE],
    ['ArrayBuffer input', [0, new ArrayBuffer(4), 0, 4, out, 0], TypeError, IN_TYPE],
    ['window one past the end', [0, input, 8, 9, out, 0], Error, IN_BOUNDS],
    ['offset past the end', [0, input, 17, 0, out, 0], Error, IN_BOUNDS],
    ['negative offset', [0, input, -1, 0, out, 0], Error, IN_BOUNDS],
    ['negative count', [0, input, 0, -1, out, 0], Error, IN_BOUNDS],
    ['string output', [0, input, 0, 16, 'out', 0], TypeError, OUT_TYPE],
    ['null output', [0, null, 0, 0, null, 0], TypeError, OUT_TYPE],
    ['output offset past the end', [0, input, 0, 16, out, 65], RangeError, OUT_BOUNDS],
    ['negative output offset', [0, input, 0, 16, out, -1], RangeError, OUT_BOUNDS],
    ['a DataView passes the Buffer test but is no typed array', [0, null, 0, 0, new DataView(new ArrayBuffer(8)), 0], Error, 'Invalid argument'],
  ];
  for (const [label, args, Kind, message] of cases) {
    test(label, () => {
      const s = encoder();
      check(s, args, Kind, message);
      // A failed check leaves the stream idle: the next good call runs.
      assert.equal(s.codeSync(LZMA_RUN, input, 0, 16, out, 0)[0], LZMA_OK);
      s.close();
    });
  }

  test('tests run in order: size before bounds, input before output', () => {
    const s = encoder();
    const huge = Buffer.allocUnsafeSlow(2 ** 29 + 1);
    check(s, [0, huge, 2 ** 30, 5, out, 0], RangeError, 'Input buffer exceeds maximum size of 512MB');
    check(s, [0, input, 99, 0, 'nope', 99], Error, IN_BOUNDS);
    check(s, [0, input, 0, 16, huge, 2 ** 31], RangeError, 'Output buffer exceeds maximum size of 512MB');
    s.close();
  });

  test('buffers of exactly 512 MiB are accepted whatever window is used', () => {
    const s = encoder();
    const big = Buffer.allocUnsafeSlow(2 ** 29);
    const [ret, inLeft] = s.codeSync(LZMA_RUN, big, 2 ** 29 - 4, 4, big, 0);
    assert.equal(ret, LZMA_OK);
    assert.equal(inLeft, 0);
    s.close();
  });

  test('conversions run only once the earlier tests passed, and a null input skips its two', () => {
    const seen = [];
    const spy = (name, value) => ({ valueOf() { seen.push(name); return value; } });
    const s = encoder();
    check(s, [0, 'bad', spy('inOff', 0), spy('avail', 0), out, spy('outOff', 0)], TypeError, IN_TYPE);
    assert.deepEqual(seen, []);
    check(s, [0, input, spy('inOff', 0), spy('avail', 99), out, spy('outOff', 0)], Error, IN_BOUNDS);
    assert.deepEqual(seen, ['inOff', 'avail']);
    seen.length = 0;
    assert.equal(s.codeSync(LZMA_RUN, null, spy('inOff', 5), spy('avail', 5), out, spy('outOff', 0))[0], LZMA_OK);
    assert.deepEqual(seen, ['outOff']);
    s.close();
  });

  test('offsets and counts convert like ToUint32: strings, booleans, null and fractions', () => {
    const s = encoder();
    const [ret, inLeft, outLeft] = s.codeSync(1.9, input, '2', 3.9, out, true);
    assert.deepEqual([ret, inLeft, outLeft].map((v) => typeof v), ['number', 'number', 'number']);
    // flushFlag 1.9 is LZMA_SYNC_FLUSH: the three input bytes are consumed and flushed, which
    // liblzma reports as LZMA_STREAM_END.
    assert.equal(ret, LZMA_STREAM_END);
    assert.equal(inLeft, 0);
    assert.ok(outLeft < 63);
    assert.deepEqual(s.codeSync(LZMA_RUN, input, null, undefined, out, null), [LZMA_OK, 0, 64]);
    s.close();
  });

  test('exceptions of valueOf pass through, and the stream stays usable', () => {
    const s = encoder();
    const boom = new Error('valueOf failed');
    const bad = { valueOf() { throw boom; } };
    for (const args of [
      [0, input, bad, 0, out, 0],
      [0, input, 0, bad, out, 0],
      [0, input, 0, 0, out, bad],
    ]) {
      assert.throws(() => s.codeSync(...args), (e) => e === boom);
    }
    assert.throws(() => s.codeSync(0, input, Symbol('x'), 0, out, 0), TypeError);
    assert.throws(() => s.codeSync(0, input, 1n, 0, out, 0), TypeError);
    assert.equal(s.codeSync(LZMA_RUN, input, 0, 16, out, 0)[0], LZMA_OK);
    s.close();
  });
});

describe('windows changed by valueOf during the checks', () => {
  const detach = (buf) => structuredClone(buf.buffer, { transfer: [buf.buffer] });
  const fresh = (n = 4096) => new Uint8Array(new ArrayBuffer(n)).fill(7);
  const asBuffer = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.length);

  test('an output Buffer detached by output_offset gets no write', () => {
    const s = encoder();
    const input = Buffer.alloc(100000, 3);
    const out = asBuffer(fresh());
    const r = s.codeSync(native.LZMA_FULL_FLUSH, input, 0, input.length, out, { valueOf() { detach(out); return 0; } });
    // The detached Buffer has length 0: the step runs with no output space at all.
    assert.equal(out.length, 0);
    assert.equal(r[2], 0);
    s.close();
  });

  test('a detached output with a non-zero offset is refused', () => {
    const s = encoder();
    const out = asBuffer(fresh());
    check(s, [LZMA_RUN, null, 0, 0, out, { valueOf() { detach(out); return 16; } }], RangeError, OUT_BOUNDS);
    s.close();
  });

  test('an input Buffer detached by its own count or by output_offset is refused', () => {
    for (const where of ['avail', 'outOff']) {
      const s = encoder();
      const input = asBuffer(fresh());
      const out = Buffer.alloc(4096);
      const hook = (value) => ({ valueOf() { detach(input); return value; } });
      const args = where === 'avail'
        ? [LZMA_RUN, input, 0, hook(4096), out, 0]
        : [LZMA_RUN, input, 0, 4096, out, hook(0)];
      check(s, args, Error, IN_BOUNDS);
      s.close();
    }
  });

  test('a Buffer over a resizable ArrayBuffer that shrinks is measured again', (t) => {
    let rab;
    try {
      rab = new ArrayBuffer(4096, { maxByteLength: 8192 });
    } catch {
      return t.skip('no resizable ArrayBuffer in this Node');
    }
    if (!rab.resizable) return t.skip('no resizable ArrayBuffer in this Node');
    const s = encoder();
    const input = Buffer.from(rab, 0, 4096);
    const out = Buffer.alloc(8192);
    check(s, [LZMA_RUN, input, 0, 4096, out, { valueOf() { rab.resize(16); return 0; } }], Error, IN_BOUNDS);
    s.close();
  });

  test('a valueOf that leaves the Buffers alone gives the normal result', () => {
    const data = mixedData(50000);
    const s = encoder();
    const out = Buffer.alloc(200000);
    const at = (v) => ({ valueOf: () => v });
    const r1 = s.codeSync(LZMA_RUN, data, at(0), at(data.length), out, at(0));
    assert.deepEqual(r1.slice(0, 2), [LZMA_OK, 0]);
    const used = out.length - r1[2];
    const r2 = s.codeSync(LZMA_FINISH, null, 0, 0, out, at(used));
    assert.equal(r2[0], LZMA_STREAM_END);
    const xz = out.subarray(0, out.length - r2[2]);
    assert.ok(runSync(new LZMA(1, decoderOptions()), xz).output.equals(data));
    s.close();
  });
});

describe('the coding result', () => {
  test('is a new three-element Array of Numbers each call', () => {
    const s = encoder();
    const out = Buffer.alloc(64);
    const a = s.codeSync(LZMA_RUN, null, 0, 0, out, 0);
    const b = s.codeSync(LZMA_RUN, null, 0, 0, out, 0);
    assert.ok(Array.isArray(a) && a.length === 3 && a !== b);
    s.close();
  });

  test('an unknown action is LZMA_PROG_ERROR with both windows untouched', () => {
    const s = encoder();
    const input = Buffer.alloc(10);
    const out = Buffer.alloc(50);
    assert.deepEqual(s.codeSync(-1, input, 0, 10, out, 0), [LZMA_PROG_ERROR, 10, 50]);
    s.close();
  });

  test('a decoder fed non-.xz bytes reports LZMA_FORMAT_ERROR', () => {
    const s = new LZMA(1, decoderOptions());
    const out = Buffer.alloc(64);
    const r = s.codeSync(LZMA_RUN, Buffer.from('plainly not xz data'), 0, 19, out, 0);
    assert.equal(r[0], native.LZMA_FORMAT_ERROR);
    s.close();
  });

  test('two steps without progress report LZMA_BUF_ERROR', () => {
    const s = new LZMA(1, decoderOptions());
    const xz = encode(Buffer.alloc(1000, 5)).output;
    const out = Buffer.alloc(4096);
    assert.equal(s.codeSync(LZMA_RUN, xz, 0, xz.length, out, 0)[0], LZMA_OK);
    // The concatenated-stream decoder waits for more input or LZMA_FINISH.
    assert.deepEqual(s.codeSync(LZMA_RUN, null, 0, 0, out, 0), [LZMA_OK, 0, 4096]);
    assert.deepEqual(s.codeSync(LZMA_RUN, null, 0, 0, out, 0), [native.LZMA_BUF_ERROR, 0, 4096]);
    s.close();
  });

  test('a whole input codes to .xz at every window size, down to one byte', () => {
    const data = mixedData(20000, 7);
    for (const window of [1, 7, 4096, 1 << 20]) {
      const { ret, output } = encode(data, {}, window);
      assert.equal(ret, LZMA_STREAM_END, `window ${window}`);
      const back = runSync(new LZMA(1, decoderOptions()), output, window);
      assert.equal(back.ret, LZMA_STREAM_END);
      assert.ok(back.output.equals(data), `window ${window}`);
    }
  });
});
