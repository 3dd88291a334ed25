// The utility functions: isXZ, the linked liblzma's version, and its preset memory estimates,
// checked against each other and against the xz tool, which uses the same liblzma.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const { native } = require('./helpers/native');
const { XZ_MAGIC, emptyStream } = require('./helpers/xz-fixtures');

const MiB = 1024 * 1024;
const REFUSED = 4294967295;
const EXTREME = native.LZMA_PRESET_EXTREME;

// Asserts that `fn` throws exactly a TypeError with `message` and without a `code` property.
function assertTypeError(fn, message) {
  assert.throws(fn, (err) => {
    assert.equal(Object.getPrototypeOf(err), TypeError.prototype);
    assert.equal(err.message, message);
    assert.equal('code' in err, false, 'the error has a code property');
    return true;
  });
}

// What `xz -vv` says it needs, in MiB rounded up, to compress and to decompress with `preset`
// ("6", "6e"). -T1 keeps xz on the single-threaded encoder that the easy presets describe.
function xzMemoryMiB(preset) {
  const r = spawnSync('xz', ['-T1', '-vv', `-${preset}`, '--stdout'], {
    input: Buffer.alloc(0),
    env: { ...process.env, LC_ALL: 'C' },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stderr);
  const encoder = /(\d+) MiB of memory is required/.exec(r.stderr);
  const decoder = /Decompression will need (\d+) MiB of memory/.exec(r.stderr);
  assert.ok(encoder && decoder, r.stderr);
  return { encoder: Number(encoder[1]), decoder: Number(decoder[1]) };
}

describe('isXZ', () => {
  const magicThen = (...rest) => Buffer.concat([XZ_MAGIC, Buffer.from(rest)]);
  const magicAt = (offset) => Buffer.concat([Buffer.alloc(offset), XZ_MAGIC]);
  const cases = [
    ['exactly the magic', XZ_MAGIC, true],
    ['the magic with its last byte 01', Buffer.from([0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x01]), false],
    ['the first five magic bytes', XZ_MAGIC.subarray(0, 5), false],
    ['an empty Buffer', Buffer.alloc(0), false],
    ['100 bytes: the magic, then zeros', Buffer.concat([XZ_MAGIC, Buffer.alloc(94)]), true],
    ['the magic, then flags with a wrong CRC32', magicThen(0xff, 0xff, 1, 2, 3, 4), true],
    ['the 32-byte empty stream', emptyStream(), true],
    ['the magic one byte in', magicAt(1), false],
    ['a Uint8Array holding the magic', new Uint8Array(XZ_MAGIC), true],
    ['a Uint8Array holding five bytes of it', new Uint8Array(XZ_MAGIC.subarray(0, 5)), false],
    // Three 2-byte elements: the length tested is the view's length in bytes.
    ['a Uint16Array over the magic', new Uint16Array(Uint8Array.from(XZ_MAGIC).buffer), true],
    ['a Buffer view that starts at the magic', magicAt(3).subarray(3), true],
  ];
  for (let i = 0; i < XZ_MAGIC.length; i++) {
    const damaged = Buffer.from(XZ_MAGIC);
    damaged[i] ^= 0x01;
    cases.push([`the magic with byte ${i} off by one bit`, damaged, false]);
  }

  for (const [name, input, expected] of cases) {
    test(name, () => {
      assert.equal(native.isXZ(input), expected);
      assert.equal(native.isXZ(input, 'ignored', 1), expected);
    });
  }

  test('refuses what is not a Buffer', () => {
    const refused = [[], ['\u00fd7zXZ\u0000'], [[...XZ_MAGIC]], [Uint8Array.from(XZ_MAGIC).buffer]];
    refused.push([null], [undefined], [6], [{ length: 6 }]);
    for (const args of refused) {
      assertTypeError(() => native.isXZ(...args), 'Expected a Buffer argument');
    }
  });

  test('a DataView passes the Buffer test and is refused by the host typed-array query', () => {
    assert.throws(() => native.isXZ(new DataView(Uint8Array.from(XZ_MAGIC).buffer)), Error);
  });
});

describe('versionString and versionNumber', () => {
  test('agree with each other', () => {
    const n = native.versionNumber();
    assert.ok(Number.isInteger(n) && n > 0);
    const major = Math.floor(n / 10000000);
    const minor = Math.floor(n / 10000) % 1000;
    const patch = Math.floor(n / 10) % 1000;
    const stability = n % 10;
    assert.ok(stability <= 2, `stability ${stability}`);
    const expected = `${major}.${minor}.${patch}${['alpha', 'beta', ''][stability]}`;
    // A build from a repository may append a commit name, after a hyphen.
    const actual = native.versionString();
    assert.ok(actual === expected || actual.startsWith(`${expected}-`), `${actual} for ${n}`);
  });

  test("agree with the liblzma line of 'xz --version'", () => {
    const out = execFileSync('xz', ['--version'], { encoding: 'utf8' });
    const line = out.split('\n').find((l) => l.startsWith('liblzma '));
    assert.equal(line, `liblzma ${native.versionString()}`);
  });

  test('read no argument', () => {
    assert.equal(native.versionString(1, {}, 'x'), native.versionString());
    assert.equal(native.versionNumber(null, 2), native.versionNumber());
  });
});

describe('easyEncoderMemusage', () => {
  test('refuses what is not of type number, without coercion', () => {
    let coerced = false;
    const boxed = {
      valueOf() {
        coerced = true;
        return 6;
      },
    };
    const refused = [[], ['6'], [6n], [null], [undefined], [true], [new Number(6)], [boxed]];
    for (const args of refused) {
      const call = () => native.easyEncoderMemusage(...args);
      assertTypeError(call, 'Expected a preset number argument');
    }
    assert.equal(coerced, false, 'valueOf was called');
  });

  test('presets that liblzma refuses give its refusal value', () => {
    // -1 becomes 0xFFFFFFFF: level 31 with every flag bit set.
    for (const preset of [10, 31, 6 | 0x100, 6 | 0x40000000, -1, REFUSED]) {
      assert.equal(native.easyEncoderMemusage(preset), REFUSED, `preset ${preset}`);
    }
  });

  test('levels 0 to 9, plain and extreme, match what xz reports and never shrink', () => {
    let previous = 0;
    for (let level = 0; level <= 9; level++) {
      const plain = native.easyEncoderMemusage(level);
      const extreme = native.easyEncoderMemusage(level | EXTREME);
      for (const value of [plain, extreme]) {
        assert.ok(Number.isInteger(value) && value > 0 && value < REFUSED, `level ${level}`);
      }
      assert.ok(plain >= previous, `level ${level} needs less than level ${level - 1}`);
      assert.ok(extreme >= plain, `level ${level}: extreme needs less than plain`);
      previous = plain;
      // xz rounds its figure up to whole MiB.
      assert.equal(Math.ceil(plain / MiB), xzMemoryMiB(`${level}`).encoder, `-${level}`);
      assert.equal(Math.ceil(extreme / MiB), xzMemoryMiB(`${level}e`).encoder, `-${level}e`);
    }
  });

  test('numbers are taken as unsigned 32-bit integers', () => {
    const f = native.easyEncoderMemusage;
    const cases = [
      [6.9, 6],
      [2 ** 32 + 6, 6],
      [-0, 0],
      [NaN, 0],
      [Infinity, 0],
      [(6 | EXTREME) >>> 0, 6 | EXTREME], // the same preset, unsigned and signed
    ];
    for (const [given, same] of cases) assert.equal(f(given), f(same), `preset ${given}`);
    assert.equal(f(6, 'ignored'), f(6));
  });
});

describe('easyDecoderMemusage', () => {
  test('the same figure whatever the arguments', () => {
    const value = native.easyDecoderMemusage();
    assert.ok(Number.isInteger(value) && value > 0);
    for (const args of [[0], [9], [10], ['x'], [null], [{}, 1], [9 | EXTREME]]) {
      assert.equal(native.easyDecoderMemusage(...args), value, `arguments ${args}`);
    }
  });

  test('is the figure for preset 6, as xz reports it', () => {
    // A preset 6 decoder holds its 8 MiB dictionary.
    const value = native.easyDecoderMemusage();
    assert.ok(value > 8 * MiB);
    assert.equal(Math.ceil(value / MiB), xzMemoryMiB('6').decoder);
    assert.notEqual(xzMemoryMiB('9').decoder, xzMemoryMiB('6').decoder);
  });
});
