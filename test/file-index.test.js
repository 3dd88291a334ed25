// parseFileIndex: every refusal in its order, the figures of hand-built streams, of files made
// and listed by the xz tool, and of the upstream test corpus.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { native, runNode } = require('./helpers/native');
const { mixedData } = require('./helpers/samples');
const {
  CHECK,
  streamHeader,
  streamFooter,
  index,
  stream,
  emptyStream,
  readFooter,
  flip,
  checkId,
  xzCompress,
  xzListLastStream,
} = require('./helpers/xz-fixtures');
const corpus = require('./helpers/corpus');

const NOT_BUFFER = [TypeError, 'Expected a Buffer argument'];
const TOO_SMALL = [Error, 'Buffer too small for XZ stream'];
const BAD_MAGIC = [Error, 'Not an XZ stream (invalid magic)'];
const BAD_HEADER = [Error, 'Failed to decode stream header'];
const BAD_FOOTER = [Error, 'Failed to decode stream footer'];
const MISMATCH = [Error, 'Stream header and footer do not match'];
const BAD_INDEX_SIZE = [Error, 'Invalid index size in footer'];
const BAD_INDEX = [Error, 'Failed to decode index'];

const FIGURES = [
  'uncompressedSize',
  'compressedSize',
  'streamCount',
  'blockCount',
  'check',
  'memoryUsage',
];

// Calls parseFileIndex and checks that the bytes it was given are unchanged afterwards.
function parse(input, ...rest) {
  const copy = ArrayBuffer.isView(input)
    ? Buffer.from(new Uint8Array(input.buffer, input.byteOffset, input.byteLength))
    : null;
  try {
    return native.parseFileIndex(input, ...rest);
  } finally {
    if (copy) {
      const now = Buffer.from(new Uint8Array(input.buffer, input.byteOffset, input.byteLength));
      assert.ok(now.equals(copy), 'parseFileIndex changed its input');
    }
  }
}

// Asserts that `fn` throws exactly `kind` with `message` and without a `code` property.
function assertFails(fn, [kind, message]) {
  assert.throws(fn, (err) => {
    assert.equal(Object.getPrototypeOf(err), kind.prototype, `kind of "${err.message}"`);
    assert.equal(err.message, message);
    assert.equal('code' in err, false, 'the error has a code property');
    return true;
  });
}

// Asserts the result's shape (six Numbers, in order) and its figures.
function assertFigures(result, expected) {
  assert.deepEqual(Object.keys(result), FIGURES);
  for (const key of FIGURES) assert.equal(typeof result[key], 'number', key);
  assert.ok(Number.isInteger(result.memoryUsage) && result.memoryUsage > 0, 'memoryUsage');
  const { memoryUsage, ...figures } = result;
  assert.deepEqual(figures, expected);
}

function zeros(extra = {}) {
  return {
    uncompressedSize: 0,
    compressedSize: 0,
    streamCount: 1,
    blockCount: 0,
    check: CHECK.crc32,
    ...extra,
  };
}

describe('parseFileIndex refuses', () => {
  const empty = emptyStream();
  // Each row is one failure; where two faults are present, the row shows which test comes
  // first. Offsets in the 32-byte empty stream: header 0-11 (flags 6-7, CRC32 8-11), index
  // 12-19 (CRC32 16-19), footer 20-31 (CRC32 20-23, backward size 24-27, flags 28-29, YZ 30-31).
  const cases = [
    ['no argument', [], NOT_BUFFER],
    ['a string', ['\u00fd7zXZ\u0000'], NOT_BUFFER],
    ['an Array of bytes', [[...empty]], NOT_BUFFER],
    ['an ArrayBuffer', [new Uint8Array(empty).buffer], NOT_BUFFER],
    ['null', [null], NOT_BUFFER],
    ['undefined', [undefined], NOT_BUFFER],
    ['an empty Buffer', [Buffer.alloc(0)], TOO_SMALL],
    ['23 bytes that begin with a valid header', [Buffer.from(empty.subarray(0, 23))], TOO_SMALL],
    [
      '24 bytes without the magic, ending in a valid footer',
      [Buffer.concat([Buffer.alloc(12), streamFooter(CHECK.crc32, 4)])],
      BAD_MAGIC,
    ],
    ['the last magic byte damaged', [flip(empty, 5)], BAD_MAGIC],
    ['a damaged magic before a damaged footer', [flip(flip(empty, 0), -1)], BAD_MAGIC],
    ['a damaged header CRC32', [flip(empty, 8)], BAD_HEADER],
    [
      'reserved header flag bits, with a matching CRC32',
      [Buffer.concat([streamHeader(CHECK.crc32, { flags: [0x01, 0x01] }), empty.subarray(12)])],
      BAD_HEADER,
    ],
    ['a damaged header before a damaged footer', [flip(flip(empty, 8), 20)], BAD_HEADER],
    ['a damaged footer CRC32', [flip(empty, 20)], BAD_FOOTER],
    ['a damaged footer magic', [flip(empty, -1)], BAD_FOOTER],
    [
      'reserved footer flag bits, with a matching CRC32',
      [
        Buffer.concat([
          empty.subarray(0, 20),
          streamFooter(CHECK.crc32, 8, { flags: [0x00, 0x11] }),
        ]),
      ],
      BAD_FOOTER,
    ],
    [
      '4 bytes of stream padding after the only stream',
      [Buffer.concat([empty, Buffer.alloc(4)])],
      BAD_FOOTER,
    ],
    ['12 bytes of stream padding', [Buffer.concat([empty, Buffer.alloc(12)])], BAD_FOOTER],
    [
      'a damaged footer whose check differs from the header',
      [flip(Buffer.concat([streamHeader(CHECK.crc32), index(), streamFooter(CHECK.crc64, 8)]), 20)],
      BAD_FOOTER,
    ],
    [
      'a CRC32 header with a CRC64 footer',
      [Buffer.concat([streamHeader(CHECK.crc32), index(), streamFooter(CHECK.crc64, 8)])],
      MISMATCH,
    ],
    [
      '24 bytes whose checks differ (compared before the index size)',
      [Buffer.concat([streamHeader(CHECK.none), streamFooter(CHECK.sha256, 4)])],
      MISMATCH,
    ],
    [
      '24 bytes of a valid header and footer',
      [Buffer.concat([streamHeader(CHECK.crc32), streamFooter(CHECK.crc32, 4)])],
      BAD_INDEX_SIZE,
    ],
    [
      'a backward size 4 bytes larger than the room before the footer',
      [Buffer.concat([streamHeader(CHECK.crc32), index(), streamFooter(CHECK.crc32, 12)])],
      BAD_INDEX_SIZE,
    ],
    [
      'the largest backward size (16 GiB)',
      [Buffer.concat([streamHeader(CHECK.crc32), index(), streamFooter(CHECK.crc32, 2 ** 34)])],
      BAD_INDEX_SIZE,
    ],
    ['a damaged index CRC32', [flip(empty, 16)], BAD_INDEX],
    ['an index indicator other than zero', [flip(empty, 12, 0x80)], BAD_INDEX],
    [
      'a backward size shorter than the index',
      [Buffer.concat([streamHeader(CHECK.crc32), index(), streamFooter(CHECK.crc32, 4)])],
      BAD_INDEX,
    ],
    [
      'a backward size that points before the index',
      [
        Buffer.concat([
          streamHeader(CHECK.crc32),
          Buffer.alloc(4),
          index(),
          streamFooter(CHECK.crc32, 12),
        ]),
      ],
      BAD_INDEX,
    ],
  ];

  for (const [name, args, expected] of cases) {
    test(name, () => {
      assertFails(() => parse(...args), expected);
      // Arguments after the first are never read.
      if (args.length > 0) assertFails(() => parse(...args, Buffer.alloc(64), 7), expected);
    });
  }

  test('a DataView, through the host typed-array query', () => {
    // It passes the Buffer test but is no typed array: the host's own error is thrown.
    assert.throws(() => parse(new DataView(new Uint8Array(empty).buffer)), Error);
  });
});

describe('parseFileIndex reads hand-built streams', () => {
  test('the 32-byte empty stream, for each check ID', () => {
    // The backward size 8 equals length - 24, the largest accepted.
    for (const check of [0, 1, 4, 10, 2, 15]) {
      const input = emptyStream(check);
      assert.equal(input.length, 32);
      assertFigures(parse(input), zeros({ check }));
      assertFigures(parse(input, 'ignored', {}), zeros({ check }));
    }
  });

  test('bytes between the index and the footer that the backward size counts', () => {
    for (const gap of [Buffer.alloc(4), Buffer.from('not an index, never read')]) {
      const input = Buffer.concat([
        streamHeader(CHECK.crc64),
        index(),
        gap,
        streamFooter(CHECK.crc64, 8 + gap.length),
      ]);
      assertFigures(parse(input), zeros({ check: CHECK.crc64 }));
    }
  });

  test('records: sizes summed, total sizes rounded up to a multiple of 4', () => {
    const records = [
      { unpaddedSize: 21, uncompressedSize: 100 },
      { unpaddedSize: 1000, uncompressedSize: 5000 },
      { unpaddedSize: 5, uncompressedSize: 0 },
    ];
    assertFigures(parse(stream({ check: CHECK.sha256, records })), {
      uncompressedSize: 5100,
      compressedSize: 24 + 1000 + 8,
      streamCount: 1,
      blockCount: 3,
      check: CHECK.sha256,
    });
  });

  test('a size above 2^53 rounds to the nearest Number', () => {
    // 2^53 + 3 lies halfway between 2^53 + 2 and 2^53 + 4 and rounds to the even one;
    // truncating would give 2^53 + 2.
    const records = [{ unpaddedSize: 8, uncompressedSize: 2n ** 53n + 3n }];
    const result = parse(stream({ records }));
    assert.equal(result.uncompressedSize, 9007199254740996);
    assert.equal(result.uncompressedSize, Number(2n ** 53n + 3n));
  });

  test('memoryUsage depends on the number of records, not their sizes', () => {
    const small = Array.from({ length: 3 }, () => ({ unpaddedSize: 5, uncompressedSize: 1 }));
    const large = Array.from({ length: 3 }, (_, i) => ({
      unpaddedSize: 100000 + i,
      uncompressedSize: 2 ** 40 + i,
    }));
    const many = Array.from({ length: 5000 }, () => ({ unpaddedSize: 5, uncompressedSize: 1 }));
    const a = parse(stream({ records: small }));
    const b = parse(stream({ records: large, check: CHECK.crc64 }));
    const c = parse(stream({ records: many }));
    assert.equal(parse(stream({ records: small })).memoryUsage, a.memoryUsage);
    assert.equal(b.memoryUsage, a.memoryUsage);
    assert.equal(c.blockCount, 5000);
    assert.ok(c.memoryUsage > a.memoryUsage, `${c.memoryUsage} > ${a.memoryUsage}`);
  });

  test("only the view's bytes are read", () => {
    const junk = Buffer.from('junk');
    const outer = Buffer.concat([junk, emptyStream(CHECK.crc64), junk]);
    assertFigures(parse(outer.subarray(4, 36)), zeros({ check: CHECK.crc64 }));
    assertFails(() => parse(outer), BAD_MAGIC);
  });

  test('a Uint8Array passes the Buffer test', () => {
    assertFigures(parse(new Uint8Array(emptyStream())), zeros());
  });
});

describe('parseFileIndex on files made by xz', () => {
  let dir;
  const data = mixedData(96 * 1024, 7);
  const other = mixedData(40 * 1024, 8);

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-index-'));
  });
  after(() => {
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Writes `buf` to the tmp dir and compares parseFileIndex with xz's own listing of its last
  // stream.
  function assertMatchesXz(name, buf) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, buf);
    const listed = xzListLastStream(file);
    const result = parse(buf);
    assertFigures(result, {
      uncompressedSize: listed.uncompressedSize,
      compressedSize: listed.blocksTotalSize,
      streamCount: 1,
      blockCount: listed.blockCount,
      check: listed.check,
    });
    return result;
  }

  for (const check of ['none', 'crc32', 'crc64', 'sha256']) {
    test(`check ${check}`, () => {
      const result = assertMatchesXz(`${check}.xz`, xzCompress(data, [`--check=${check}`]));
      assert.equal(result.check, CHECK[check]);
      assert.equal(result.blockCount, 1);
    });
  }

  test('many blocks', () => {
    const result = assertMatchesXz('blocks.xz', xzCompress(data, ['--block-size=1000']));
    assert.equal(result.blockCount, Math.ceil(data.length / 1000));
  });

  test('two streams with the same check: the last one alone', () => {
    const first = xzCompress(data, ['--check=crc64', '--block-size=4096']);
    const last = xzCompress(other, ['--check=crc64']);
    const result = assertMatchesXz('two.xz', Buffer.concat([first, last]));
    assert.deepEqual(result, parse(last));
    assert.equal(result.uncompressedSize, other.length);
  });

  test('stream padding between streams is never read', () => {
    const buf = Buffer.concat([xzCompress(data), Buffer.alloc(8), xzCompress(other)]);
    assert.equal(assertMatchesXz('padded.xz', buf).uncompressedSize, other.length);
  });

  test('two streams with different checks', () => {
    const buf = Buffer.concat([xzCompress(data, ['--check=crc32']), xzCompress(other)]);
    assertFails(() => parse(buf), MISMATCH);
  });

  test('the first stream is compared with the last, not with the one in between', () => {
    const buf = Buffer.concat([
      xzCompress(data, ['--check=sha256']),
      xzCompress(data, ['--check=none']),
      xzCompress(other, ['--check=sha256']),
    ]);
    assert.equal(assertMatchesXz('three.xz', buf).check, CHECK.sha256);
  });

  test('stream padding after the last stream, which xz itself accepts', () => {
    const file = path.join(dir, 'trailing.xz');
    const buf = Buffer.concat([xzCompress(data), Buffer.alloc(4)]);
    fs.writeFileSync(file, buf);
    assert.equal(xzListLastStream(file).uncompressedSize, data.length);
    assertFails(() => parse(buf), BAD_FOOTER);
  });
});

describe('parseFileIndex on the xz test corpus', { skip: corpus.manifestSkipNote }, () => {
  const rows = corpus.manifest;
  // liblzma 5.4.1 asks for about 128 GiB while decoding this index; it runs in a child below.
  const HUGE = 'bad-0-index-1.xz';

  // What reading the two ends gives, from the manifest's tail_index step. That reading drops
  // trailing zero padding before it looks for the footer; parseFileIndex does not, so such a
  // file fails at the footer.
  function expectedFailure(row, buf) {
    const [step, ret] = row.tail_index.split(':');
    if (buf.length < 24) return TOO_SMALL;
    if (step === 'header') return ret === 'LZMA_FORMAT_ERROR' ? BAD_MAGIC : BAD_HEADER;
    if (buf.subarray(-4).equals(Buffer.alloc(4))) return BAD_FOOTER;
    if (step === 'footer') return BAD_FOOTER;
    if (step === 'compare') return MISMATCH;
    if (step === 'index') {
      return readFooter(buf).backwardSize > buf.length - 24 ? BAD_INDEX_SIZE : BAD_INDEX;
    }
    // "ok", and "stream-start", a check of the index against the file size that
    // parseFileIndex does not make.
    return null;
  }

  test('every .xz file has a manifest row', () => {
    assert.deepEqual(corpus.xzFiles(), rows.map((r) => r.file).sort());
  });

  for (const row of rows) {
    if (row.file === HUGE) continue;
    test(row.file, () => {
      const buf = corpus.read(row.file);
      const failure = expectedFailure(row, buf);
      if (failure) {
        assertFails(() => parse(buf), failure);
        return;
      }
      const result = parse(buf);
      if (row.last_blocks === '-') {
        // No listing of the last stream to compare with: the footer's check and the shape.
        assert.equal(result.check, readFooter(buf).check);
        assert.equal(result.streamCount, 1);
        assert.deepEqual(Object.keys(result), FIGURES);
        return;
      }
      // last_compressed is the whole last stream; the figure is its blocks alone.
      const streamSize = Number(row.last_compressed);
      assertFigures(result, {
        uncompressedSize: Number(BigInt(row.last_uncompressed)),
        compressedSize: streamSize - 24 - readFooter(buf).backwardSize,
        streamCount: 1,
        blockCount: Number(row.last_blocks),
        check: checkId(row.last_check),
      });
    });
  }

  test(`${HUGE} fails without taking the process down`, { timeout: 120000 }, () => {
    const source = `
      const native = require(process.env.KELVARIN_BINDING);
      const buf = require('node:fs').readFileSync(${JSON.stringify(corpus.file(HUGE))});
      try {
        native.parseFileIndex(buf);
        console.log(JSON.stringify({ result: 'success' }));
      } catch (err) {
        console.log(JSON.stringify({ result: err.constructor.name, message: err.message }));
      }`;
    const r = runNode(source, { timeout: 100000 });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { result: 'Error', message: BAD_INDEX[1] });
  });
});
