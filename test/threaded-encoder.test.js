// The multi-threaded encoder: its output is the xz tool's, byte for byte, over several blocks,
// and a stream destroyed while one of its steps waits for the encoder's threads lets the
// process end.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { native, encoderOptions, runSync, runAsync, runNode } = require('./helpers/native');
const { mixedData } = require('./helpers/samples');

const hasXz = spawnSync('xz', ['--version'], { stdio: 'ignore' }).status === 0;
const { xz } = require('./helpers/xz-fixtures');

describe('the multi-threaded encoder', () => {
  // Each row is larger than one block of its preset (three times the dictionary, at least
  // 1 MiB), so that the threads share the work.
  const rows = [
    { preset: 0, input: mixedData((3 << 20) + 12345, 21) },
    { preset: 1, input: mixedData(8 << 20, 22) },
  ];
  const forms = { codeSync: runSync, code: runAsync };
  for (const { preset, input } of rows) {
    for (const [form, run] of Object.entries(forms)) {
      test(`two threads at preset ${preset} through ${form} give the bytes of xz -T2 -${preset}`, {
        skip: !hasXz && 'the xz tool is not installed',
        timeout: 120000,
      }, async () => {
        const stream = new native.LZMA(native.STREAM_ENCODE, encoderOptions({ preset, threads: 2 }));
        const { ret, output } = await run(stream, input);
        stream.close();
        assert.equal(ret, native.LZMA_STREAM_END);
        const expected = xz(['-c', `-${preset}`, '-T2'], input);
        assert.ok(output.equals(expected), `${output.length} bytes against xz's ${expected.length}`);
      });
    }
  }

  test('a stream destroyed while its last step waits for the threads lets the process exit', {
    timeout: 120000,
  }, () => {
    // At preset 9 the whole input is one block, which takes one thread a long time to
    // compress. Once the input has been taken in, the stream's last step waits for that block;
    // the stream is destroyed then, and nothing else keeps the process alive. The watchdog kills
    // a child that is still there after a generous time.
    const index = path.join(__dirname, '..', 'lib', 'index.js');
    const r = runNode(`
      const { createXz } = require(${JSON.stringify(index)});
      const input = require('node:crypto').randomBytes(128 << 20);
      const stream = createXz({ threads: 4, preset: 9 });
      stream.on('data', () => {});
      stream.on('error', (error) => { throw error; });
      stream.end(input);
      const poll = setInterval(() => {
        if (stream.bytesWritten === input.length) {
          clearInterval(poll);
          setTimeout(() => {
            stream.destroy();
            process.stdout.write('destroyed');
          }, 100);
        }
      }, 10);
    `, { timeout: 60000 });
    assert.equal(r.signal, null, 'the child was still running when the watchdog killed it');
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'destroyed');
  });
});
