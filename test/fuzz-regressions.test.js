// Replays every reproducer that the libFuzzer harnesses left under fuzz/regressions/ through the
// module's JavaScript face: file-index inputs through parseFileIndex, coding-window inputs
// through codeSync over the same windows the harness built. Each must end in a result or in one
// of the module's own errors. A file that names a native bug not fixed yet carries `.todo` in
// its name and is reported as a todo test.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const native = require('../lib/binding');
const { decodeWindow, windowInput } = require('../fuzz/seed');

const dir = path.join(__dirname, '..', 'fuzz', 'regressions');
const files = fs.existsSync(dir)
  ? fs.readdirSync(dir).filter((name) => !name.startsWith('.') && name !== 'README.md')
  : [];

const INDEX_ERRORS = new Set([
  'Buffer too small for XZ stream',
  'Not an XZ stream (invalid magic)',
  'Failed to decode stream header',
  'Failed to decode stream footer',
  'Stream header and footer do not match',
  'Invalid index size in footer',
  'Failed to decode index',
]);

function replayIndex(bytes) {
  try {
    const figures = native.parseFileIndex(bytes);
    assert.strictEqual(figures.streamCount, 1);
  } catch (err) {
    assert.ok(INDEX_ERRORS.has(err.message), `unexpected error: ${err.message}`);
  }
}

// The harness runs a step only when both windows lie inside the small Buffers; codeSync must
// refuse exactly the windows that the harness skipped, with the matching message.
function replayWindow(bytes) {
  const w = decodeWindow(bytes);
  if (w === null) return;
  const input = windowInput(w);
  const output = Buffer.alloc(w.smallOut);
  const inputOk = w.noInput || w.inputOffset + w.availIn <= w.smallIn;
  const outputOk = w.outputOffset <= w.smallOut;
  const opts = { check: native.LZMA_CHECK_CRC32, preset: 0, filters: [native.LZMA_FILTER_LZMA2] };
  const stream = w.encoder
    ? new native.LZMA(native.STREAM_ENCODE, { ...opts, threads: 1 })
    : new native.LZMA(native.STREAM_DECODE, { ...opts, memlimit: 64 * 1024 * 1024 });
  const call = () =>
    stream.codeSync(w.action, w.noInput ? null : input, w.inputOffset, w.availIn, output, w.outputOffset);
  try {
    if (!inputOk) {
      assert.throws(call, { name: 'Error', message: 'Input offset out of bounds!' });
    } else if (!outputOk) {
      assert.throws(call, { name: 'RangeError', message: 'Output offset exceeds buffer length' });
    } else {
      const [ret, inLeft, outLeft] = call();
      assert.ok(Number.isInteger(ret) && ret >= native.LZMA_OK && ret <= native.LZMA_PROG_ERROR);
      assert.ok(inLeft <= (w.noInput ? 0 : w.availIn));
      assert.ok(outLeft <= w.smallOut - w.outputOffset);
    }
  } finally {
    stream.close();
  }
}

describe('fuzz reproducers', () => {
  test('the harness layout decodes as the seed step writes it', () => {
    const { encodeWindow } = require('../fuzz/seed');
    const w = { inputLength: 2 ** 29 + 1, inputOffset: 7, availIn: 9, outputLength: 0x1ffff,
      outputOffset: 3, action: 3, encoder: true, noInput: false };
    const back = decodeWindow(encodeWindow(w, Buffer.from('ab')));
    assert.strictEqual(back.inputLength, BigInt(2 ** 29 + 1));
    assert.deepStrictEqual(
      [back.smallIn, back.smallOut, back.inputOffset, back.availIn, back.outputOffset, back.action],
      [1, 0xffff, 7, 9, 3, 3],
    );
    assert.deepStrictEqual(windowInput(back), Buffer.from('a'));
  });

  for (const name of files) {
    const todo = name.includes('.todo') ? 'native bug not fixed yet' : undefined;
    test(name, { todo }, () => {
      const bytes = fs.readFileSync(path.join(dir, name));
      if (name.startsWith('file_index-')) replayIndex(bytes);
      else if (name.startsWith('coding_window-')) replayWindow(bytes);
      else assert.fail(`${name}: a reproducer name starts with its harness, file_index- or coding_window-`);
    });
  }
});
