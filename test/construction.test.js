// new LZMA(mode, opts): argument checks in order, conversions, encoder and decoder set-up,
// and what a failed construction leaves behind.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { native, encoderOptions, decoderOptions, runSync, runNode } = require('./helpers/native');

const { LZMA } = native;
const enc = encoderOptions;
const dec = decoderOptions;

function expectThrow(fn, Kind, message) {
  let caught;
  try {
    fn();
  } catch (e) {
    caught = e;
  }
  assert.ok(caught, `expected ${Kind.name} "${message}"`);
  assert.equal(caught.constructor, Kind, `${caught.constructor.name}: ${caught.message}`);
  assert.equal(caught.message, message);
  assert.equal('code' in caught, false, 'errors of the module carry no code');
}

const WRONG_COUNT = 'Wrong number of arguments, expected mode(int) and opts(object)';
const ENCODER_8 = 'LZMA encoder failure, returned 8';
const RANGE = 'memlimit out of range or precision lost';
const SAFE = 'memlimit number exceeds MAX_SAFE_INTEGER (use bigint for values >= 2^53)';

describe('construction failures', () => {
  const cases = [
    ['no arguments', () => new LZMA(), TypeError, WRONG_COUNT],
    ['one argument', () => new LZMA(0), TypeError, WRONG_COUNT],
    ['three arguments', () => new LZMA(0, {}, 1), TypeError, WRONG_COUNT],
    ['string mode', () => new LZMA('0', enc()), TypeError, 'Expected mode to be an integer'],
    ['BigInt mode', () => new LZMA(0n, enc()), TypeError, 'Expected mode to be an integer'],
    ['boxed mode', () => new LZMA(Object(0), enc()), TypeError, 'Expected mode to be an integer'],
    ['null opts', () => new LZMA(0, null), TypeError, 'Expected object as second argument'],
    ['number opts', () => new LZMA(0, 5), TypeError, 'Expected object as second argument'],
    ['missing check', () => new LZMA(2, {}), TypeError, "Expected 'check' to be an integer"],
    ['string check', () => new LZMA(0, enc({ check: '4' })), TypeError, "Expected 'check' to be an integer"],
    ['missing preset', () => new LZMA(0, { check: 4 }), TypeError, "Expected 'preset' to be an integer"],
    ['missing filters', () => new LZMA(1, { check: 4, preset: 6 }), TypeError, "Expected 'filters' to be an array"],
    ['array-like filters', () => new LZMA(0, enc({ filters: { length: 1, 0: 33 } })), TypeError, "Expected 'filters' to be an array"],
    ['typed-array filters', () => new LZMA(0, enc({ filters: new Uint8Array([33]) })), TypeError, "Expected 'filters' to be an array"],
    ['four filters', () => new LZMA(0, enc({ filters: [3, 4, 5, 33] })), RangeError, 'More filters than allowed maximum'],
    ['four filters, decoder', () => new LZMA(1, dec({ filters: [4, 5, 6, 7] })), RangeError, 'More filters than allowed maximum'],
    ['preset 10', () => new LZMA(0, enc({ preset: 10 })), Error, 'Unsupported preset, possibly a bug'],
    ['preset with flag bit 6', () => new LZMA(0, enc({ preset: 64 })), Error, 'Unsupported preset, possibly a bug'],
    ['preset checked before filter elements', () => new LZMA(0, enc({ preset: 10, filters: ['x'] })), Error, 'Unsupported preset, possibly a bug'],
    ['string filter', () => new LZMA(0, enc({ filters: ['33'] })), Error, 'Filter must be an integer'],
    ['hole in filters', () => new LZMA(0, enc({ filters: [, 33] })), Error, 'Filter must be an integer'], // eslint-disable-line no-sparse-arrays
    ['unknown mode', () => new LZMA(2, dec()), Error, 'Invalid stream mode'],
    ['missing threads', () => new LZMA(0, dec()), Error, 'Threads must be an integer'],
    ['string threads', () => new LZMA(0, enc({ threads: '2' })), Error, 'Threads must be an integer'],
    ['16385 threads', () => new LZMA(0, enc({ threads: 16385 })), Error, ENCODER_8],
    ['-1 threads', () => new LZMA(0, enc({ threads: -1 })), Error, ENCODER_8],
    ['check 16, one thread', () => new LZMA(0, enc({ check: 16 })), Error, 'LZMA encoder failure, returned 11'],
    ['check 16, two threads', () => new LZMA(0, enc({ check: 16, threads: 2 })), Error, 'LZMA encoder failure, returned 11'],
    ['negative BigInt memlimit', () => new LZMA(1, dec({ memlimit: -1n })), TypeError, RANGE],
    ['memlimit 2n ** 64n', () => new LZMA(1, dec({ memlimit: 2n ** 64n })), TypeError, RANGE],
    ['memlimit 1.5', () => new LZMA(1, dec({ memlimit: 1.5 })), TypeError, RANGE],
    ['memlimit -1', () => new LZMA(1, dec({ memlimit: -1 })), TypeError, RANGE],
    ['memlimit -Infinity', () => new LZMA(1, dec({ memlimit: -Infinity })), TypeError, RANGE],
    ['memlimit NaN', () => new LZMA(1, dec({ memlimit: NaN })), TypeError, RANGE],
    ['memlimit Infinity', () => new LZMA(1, dec({ memlimit: Infinity })), TypeError, RANGE],
    ['memlimit 2 ** 65', () => new LZMA(1, dec({ memlimit: 2 ** 65 })), TypeError, RANGE],
    ['memlimit 2 ** 53', () => new LZMA(1, dec({ memlimit: 2 ** 53 })), TypeError, SAFE],
    ['memlimit 2 ** 64', () => new LZMA(1, dec({ memlimit: 2 ** 64 })), TypeError, SAFE],
    ['memlimit string', () => new LZMA(1, dec({ memlimit: '1024' })), TypeError, 'memlimit must be a Number or BigInt'],
    ['memlimit boolean', () => new LZMA(1, dec({ memlimit: true })), TypeError, 'memlimit must be a Number or BigInt'],
    ['memlimit object', () => new LZMA(1, dec({ memlimit: {} })), TypeError, 'memlimit must be a Number or BigInt'],
  ];
  for (const [label, fn, Kind, message] of cases) {
    test(label, () => expectThrow(fn, Kind, message));
  }

  test('calling the class without new', () => {
    expectThrow(() => LZMA(0, enc()), TypeError, "Class constructors cannot be invoked without 'new'");
  });

  test('exceptions of getters and proxies pass through unchanged', () => {
    const boom = new Error('from a getter');
    const getterOn = (name) => {
      const opts = enc();
      Object.defineProperty(opts, name, { get() { throw boom; } });
      return opts;
    };
    for (const name of ['check', 'preset', 'filters', 'threads']) {
      assert.throws(() => new LZMA(0, getterOn(name)), (e) => e === boom, name);
    }
    assert.throws(() => new LZMA(1, { ...dec(), get memlimit() { throw boom; } }), (e) => e === boom);
    const proxy = new Proxy(enc(), { get() { throw boom; } });
    assert.throws(() => new LZMA(0, proxy), (e) => e === boom);
    const filters = [33];
    Object.defineProperty(filters, 0, { get() { throw boom; } });
    assert.throws(() => new LZMA(0, enc({ filters })), (e) => e === boom);
  });

  test('options are read once each, in order, own or inherited', () => {
    const reads = [];
    const base = enc({ memlimit: 1 << 30 });
    const opts = new Proxy(Object.create(base), {
      get(target, key, receiver) {
        reads.push(key);
        return Reflect.get(target, key, receiver);
      },
    });
    new LZMA(0, opts).close();
    assert.deepEqual(reads, ['check', 'preset', 'filters', 'threads']);
    reads.length = 0;
    new LZMA(1, opts).close();
    assert.deepEqual(reads, ['check', 'preset', 'filters', 'memlimit']);
  });
});

describe('successful construction', () => {
  const cases = [
    ['encoder', 0, enc()],
    ['decoder without memlimit or threads', 1, dec()],
    ['mode 1.5 is a decoder', 1.5, dec()],
    ['mode NaN is an encoder', NaN, enc()],
    ['mode 2 ** 32 is an encoder', 2 ** 32, enc()],
    ['function as opts', 0, Object.assign(function opts() {}, enc())],
    ['check 4.7 is check 4', 0, enc({ check: 4.7 })],
    ['extreme preset', 0, enc({ preset: 6 + 0x80000000 })],
    ['filter 33.7 is LZMA2', 0, enc({ filters: [33.7] })],
    ['three filters pass the chain check', 1, dec({ filters: [4, 5, 33] })],
    ['empty chain, decoder', 1, dec({ filters: [] })],
    ['x86 before LZMA2', 0, enc({ filters: [native.LZMA_FILTER_X86, 33] })],
    ['zero threads', 0, enc({ threads: 0 })],
    ['two threads', 0, enc({ threads: 2 })],
    ['memlimit undefined', 1, dec({ memlimit: undefined })],
    ['memlimit null', 1, dec({ memlimit: null })],
    ['memlimit 0', 1, dec({ memlimit: 0 })],
    ['memlimit -0', 1, dec({ memlimit: -0 })],
    ['memlimit 0n', 1, dec({ memlimit: 0n })],
    ['memlimit 2 ** 53 - 1', 1, dec({ memlimit: 2 ** 53 - 1 })],
    ['memlimit 2n ** 53n', 1, dec({ memlimit: 2n ** 53n })],
    ['memlimit 2n ** 64n - 1n', 1, dec({ memlimit: 2n ** 64n - 1n })],
  ];
  for (const [label, mode, opts] of cases) {
    test(label, () => {
      const s = new LZMA(mode, opts);
      assert.ok(s instanceof LZMA);
      s.close();
    });
  }

  test('the mode decides the role: encoders take data, decoders want .xz', () => {
    const data = Buffer.from('role check '.repeat(100));
    const asEncoder = runSync(new LZMA(NaN, enc()), data);
    assert.equal(asEncoder.ret, native.LZMA_STREAM_END);
    assert.equal(runSync(new LZMA(1.5, dec()), asEncoder.output).output.equals(data), true);
    assert.equal(runSync(new LZMA(1.5, dec()), data).ret, native.LZMA_FORMAT_ERROR);
  });

  test('a memlimit below what the stream needs surfaces while coding', () => {
    const xz = runSync(new LZMA(0, enc()), Buffer.alloc(1000, 1)).output;
    for (const memlimit of [0, 0n, 1024]) {
      assert.equal(runSync(new LZMA(1, dec({ memlimit })), xz).ret, native.LZMA_MEMLIMIT_ERROR);
    }
    assert.equal(runSync(new LZMA(1, dec({ memlimit: 2n ** 64n - 1n })), xz).ret, native.LZMA_STREAM_END);
  });
});

// liblzma 5.4's multi-threaded encoder crashes on filter ids it has no encoder for. The chains
// run in a child process so that a crash fails the test instead of ending the runner.
describe('filter chains the encoder refuses', () => {
  // Unknown ids (2 ** 62 converts to 0), a filter after LZMA2, and Delta without its options.
  const chains = [[0, 33], [2, 33], [11, 33], [2 ** 62, 33], [33, 2], [0], [3, 33]];
  const build = (threads) => {
    const r = runNode(`
      const m = require(process.env.KELVARIN_BINDING);
      const out = [];
      for (const filters of ${JSON.stringify(chains)}) {
        try { new m.LZMA(0, {check: 4, preset: 6, filters, threads: ${threads}}); out.push('built'); }
        catch (e) { out.push(e.constructor.name + ': ' + e.message); }
      }
      process.stdout.write(JSON.stringify(out));
    `);
    assert.equal(r.signal, null, `child died: ${r.stderr}`);
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  test('threads 1 and 2 both answer with LZMA_OPTIONS_ERROR', () => {
    const expected = chains.map(() => `Error: ${ENCODER_8}`);
    assert.deepEqual(build(1), expected);
    assert.deepEqual(build(2), expected);
  });
  test('an empty chain fails set-up for any thread count', () => {
    for (const threads of [1, 2]) {
      assert.throws(() => new LZMA(0, enc({ filters: [], threads })), /^Error: LZMA encoder failure, returned \d+$/);
    }
  });
});
