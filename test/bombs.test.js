// Decompression bombs: small files that would expand to several GiB, or would need a huge
// dictionary, are refused by the output limit (maxOutputLength) and by the decoder's memory
// limit (LZMA_MEMLIMIT_ERROR) before any large allocation. The refusals run in a child process
// whose memory is read throughout; its growth over the child's own baseline after start-up must
// stay under 64 MiB (Node alone starts at about 40-50 MiB of RSS, which is not the module's).
'use strict';

const CHILD_FLAG = 'KELVARIN_BOMBS_CHILD';
const MiB = 1024 * 1024;
const GROWTH_BOUND = 64 * MiB;

if (process.env[CHILD_FLAG]) {
  runChild(process.env[CHILD_FLAG]).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  runParent();
}

function runParent() {
  const { describe, test, before, after } = require('node:test');
  const assert = require('node:assert');
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const zlib = require('node:zlib');
  const { spawnSync } = require('node:child_process');
  const kelvarin = require('..');
  // Its index claims 5 GiB of uncompressed data while the sizes of the file still add up, so a
  // reader that trusts the index sizes its output from it.
  const { forgeIndexSize } = require('./helpers/xz-fixtures');

  const { crc32 } = zlib;
  let dir;
  const files = {};

  // One stream of 64 MiB of zeros, about 10 KiB compressed, from the module's own encoder.
  function zeroStream() {
    return kelvarin.xzSync(Buffer.alloc(64 * MiB), { preset: 6 });
  }

  // A stream whose block header asks for a 3 GiB dictionary: the LZMA2 dictionary byte is
  // raised and the header's CRC32 made right again, so only the memory limit stands in the way.
  function hugeDictionary() {
    const stream = Buffer.from(kelvarin.xzSync(Buffer.from('a small payload'), { preset: 0 }));
    const headerStart = 12;
    const headerSize = (stream[headerStart] + 1) * 4;
    const header = stream.subarray(headerStart, headerStart + headerSize);
    // Flags byte 1: no sizes, one filter; then filter id 0x21, properties size 1, the byte.
    assert.deepStrictEqual([...header.subarray(1, 4)], [0x00, 0x21, 0x01]);
    header[4] = 39; // 2^31 + 2^30 bytes
    header.writeUInt32LE(crc32(header.subarray(0, headerSize - 4)), headerSize - 4);
    return stream;
  }

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-bombs-'));
    const one = zeroStream();
    // 80 concatenated copies: 5 GiB of output from well under 1 MiB.
    files.concatenated = Buffer.concat(Array(80).fill(one));
    files.forged = forgeIndexSize(one, 5 * 1024 * MiB);
    files.dictionary = hugeDictionary();
    for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
  });

  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  describe('decompression bombs', () => {
    test('the bombs are what they claim', () => {
      assert.ok(files.concatenated.length < MiB);
      assert.strictEqual(kelvarin.parseFileIndex(files.forged).uncompressedSize, 5 * 1024 * MiB);
      // Even a 2 GiB limit is too small for the forged dictionary, so it is the dictionary
      // that the small limit refuses.
      assert.ok(files.dictionary.length < 128);
      assert.throws(() => kelvarin.unxzSync(files.dictionary, { memlimit: 2048 * MiB }), {
        code: 'LZMA_MEMLIMIT_ERROR',
      });
    });

    test('are refused in every form, with resident memory growth under 64 MiB', { timeout: 120_000 }, (t) => {
      const r = spawnSync(process.execPath, [__filename], {
        // Under the sanitizer build, AddressSanitizer keeps freed blocks resident in its
        // quarantine (256 MiB by default); a small one keeps the reading about the module.
        env: {
          ...process.env,
          [CHILD_FLAG]: dir,
          ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:quarantine_size_mb=4` } : {}),
        },
        encoding: 'utf8',
        timeout: 110_000,
      });
      assert.strictEqual(r.status, 0, `child ended with ${r.status} ${r.signal}\n${r.stderr}`);
      const report = JSON.parse(r.stdout.trim().split('\n').pop());
      t.diagnostic(
        `baseline RSS ${(report.baseline / MiB).toFixed(1)} MiB, peak ${(report.peak / MiB).toFixed(1)} MiB, ` +
          `growth ${(report.growth / MiB).toFixed(1)} MiB`,
      );
      for (const c of report.cases) {
        assert.strictEqual(c.code, c.expected, `${c.name}: ${c.code} ${c.message}`);
      }
      assert.ok(report.growth < GROWTH_BOUND, `RSS grew by ${report.growth} bytes`);
    });
  });
}

async function runChild(dir) {
  const fs = require('node:fs');
  const path = require('node:path');
  const { pipeline } = require('node:stream/promises');
  const { Readable, Writable } = require('node:stream');
  const kelvarin = require('..');
  const native = kelvarin.native;
  const read = (name) => fs.readFileSync(path.join(dir, name));
  const concatenated = read('concatenated');
  const forged = read('forged');
  const dictionary = read('dictionary');

  // Start-up, the loaded module and one small run make the baseline.
  kelvarin.unxzSync(kelvarin.xzSync(Buffer.from('warm up')));
  const baseline = process.memoryUsage().rss;
  // The process's maximum RSS also sees the peaks inside synchronous calls, which no timer can
  // sample, but only once it passes the start-up peak that it already holds.
  const startupPeak = process.resourceUsage().maxRSS * 1024;
  let peak = baseline;
  const sample = () => {
    const maxRss = process.resourceUsage().maxRSS * 1024;
    peak = Math.max(peak, process.memoryUsage().rss, maxRss > startupPeak ? maxRss : 0);
  };
  const timer = setInterval(sample, 2);

  const limit = { maxOutputLength: MiB };
  const memlimit = { memlimit: 16 * MiB };
  const viaStream = (bytes, options) =>
    pipeline(
      Readable.from([bytes.subarray(0, 1000), bytes.subarray(1000)]),
      kelvarin.createUnxz(options),
      new Writable({ write: (chunk, enc, cb) => cb() }),
    );
  const viaNative = (bytes) => {
    const s = new native.LZMA(native.STREAM_DECODE, {
      check: 0, preset: 6, filters: [native.LZMA_FILTER_LZMA2], memlimit: 16 * MiB,
    });
    const out = Buffer.alloc(64 * 1024);
    const [ret] = s.codeSync(native.LZMA_FINISH, bytes, 0, bytes.length, out, 0);
    s.close();
    if (ret !== native.LZMA_OK && ret !== native.LZMA_STREAM_END) {
      const e = new Error(`returned ${ret}`);
      e.code = ret === native.LZMA_MEMLIMIT_ERROR ? 'LZMA_MEMLIMIT_ERROR' : String(ret);
      throw e;
    }
  };
  const TOO_LARGE = 'ERR_BUFFER_TOO_LARGE';
  const MEMLIMIT = 'LZMA_MEMLIMIT_ERROR';
  const cases = [
    ['5 GiB of concatenated streams, unxzSync', TOO_LARGE, () => kelvarin.unxzSync(concatenated, limit)],
    ['5 GiB of concatenated streams, unxz', TOO_LARGE, () =>
      new Promise((res, rej) => kelvarin.unxz(concatenated, limit, (e, v) => (e ? rej(e) : res(v))))],
    ['5 GiB of concatenated streams, createUnxz', TOO_LARGE, () => viaStream(concatenated, limit)],
    ['index claiming 5 GiB, unxzSync', TOO_LARGE, () => kelvarin.unxzSync(forged, { maxOutputLength: 1024 * MiB })],
    ['index claiming 5 GiB, unxz', TOO_LARGE, () =>
      new Promise((res, rej) => kelvarin.unxz(forged, { maxOutputLength: 1024 * MiB }, (e, v) => (e ? rej(e) : res(v))))],
    // A reader that takes one chunk and then holds back: nothing is decoded ahead of it.
    ['5 GiB of concatenated streams, XzDecompressionStream read once', 'no error', async () => {
      const piped = new Blob([concatenated]).stream().pipeThrough(new kelvarin.XzDecompressionStream());
      const reader = piped.getReader();
      await reader.read();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      sample();
      await reader.cancel();
    }],
    ['3 GiB dictionary, unxzSync', MEMLIMIT, () => kelvarin.unxzSync(dictionary, memlimit)],
    ['3 GiB dictionary, unxz', MEMLIMIT, () =>
      new Promise((res, rej) => kelvarin.unxz(dictionary, memlimit, (e, v) => (e ? rej(e) : res(v))))],
    ['3 GiB dictionary, createUnxz', MEMLIMIT, () => viaStream(dictionary, memlimit)],
    ['3 GiB dictionary, native decoder', MEMLIMIT, () => viaNative(dictionary)],
  ];
  const results = [];
  for (const [name, expected, run] of cases) {
    let code = 'no error';
    let message = '';
    try {
      await run();
    } catch (err) {
      code = err.code;
      message = err.message;
    }
    sample();
    results.push({ name, expected, code, message });
  }
  clearInterval(timer);
  sample();
  process.stdout.write(`${JSON.stringify({ baseline, peak, growth: peak - baseline, cases: results })}\n`);
}
