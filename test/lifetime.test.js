// Object lifetimes under garbage collection: a stream in flight that nothing references, and
// encoders dropped without close. Each case runs in a child process. (Environments and worker
// threads are in lifetime-environments.test.js.)
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runNodeAsync, outputOf: ok } = require('./helpers/native');

const T = { timeout: 240000 };

// Deterministic data for the child scripts.
const DATA = `const data = require(${JSON.stringify(require.resolve('./helpers/samples'))}).noisyText;`;

// Each case is a child process of its own, so the cases of a group run side by side.
describe('garbage collection', { concurrency: true }, () => {
  test('a stream in flight stays alive with its Buffers after every reference is dropped', T, async () => {
    const out = ok(await runNodeAsync(`
      ${DATA}
      const m = require(process.env.KELVARIN_BINDING);
      const size = 4 << 20;
      let weakIn, weakOut, weakStream;
      (function start() {
        const input = data(size, 5);
        const output = Buffer.alloc(size + 65536);
        const s = new m.LZMA(0, {check: 4, preset: 6, filters: [33], threads: 1});
        weakIn = new WeakRef(input); weakOut = new WeakRef(output); weakStream = new WeakRef(s);
        s.code(m.LZMA_FINISH, input, 0, size, output, 0, (ret, inLeft, outLeft) => {
          const written = weakOut.deref().subarray(0, weakOut.deref().length - outLeft);
          const d = new m.LZMA(1, {check: 4, preset: 6, filters: [33]});
          const back = Buffer.alloc(size);
          const r = d.codeSync(m.LZMA_FINISH, written, 0, written.length, back, 0);
          process.stdout.write(JSON.stringify([ret, inLeft, r[0], back.equals(data(size, 5))]));
        });
      })();
      // Collect repeatedly while the worker thread codes.
      let rounds = 0;
      (function collect() {
        gc();
        if (++rounds < 20 && weakStream.deref()) setImmediate(collect);
      })();
    `, { nodeArgs: ['--expose-gc'] }));
    assert.deepEqual(JSON.parse(out), [1, 0, 1, true]);
  });

  // Under the sanitizers freed memory sits in quarantine, so resident memory says nothing there;
  // a shorter run still checks the destructor for memory errors.
  const sanitized = Boolean(process.env.KELVARIN_SANITIZE);
  const count = sanitized ? 100 : 2000;
  test(`${count} preset-9 encoders dropped without close leave resident memory flat`, T, async () => {
    const out = ok(await runNodeAsync(`
      const m = require(process.env.KELVARIN_BINDING);
      const opts = {check: 4, preset: 9, filters: [33], threads: 1};
      const input = Buffer.alloc(1000, 1), out = Buffer.alloc(4096);
      const rss = () => process.memoryUsage().rss;
      const tick = () => new Promise((r) => setImmediate(r));
      (async () => {
        const readings = [];
        for (let i = 0; i < ${count}; i++) {
          new m.LZMA(0, opts).codeSync(m.LZMA_RUN, input, 0, input.length, out, 0);
          if (i % 10 === 9) {
            gc();
            await tick();
            if (i % ${count / 10} === ${count / 10 - 1}) readings.push(rss());
          }
        }
        process.stdout.write(JSON.stringify(readings));
      })();
    `, { nodeArgs: ['--expose-gc'] }));
    const readings = JSON.parse(out);
    assert.equal(readings.length, 10);
    if (sanitized) return;
    // Each encoder touches several MiB; 2,000 of them that were never freed would add GiBs.
    const growth = Math.max(...readings) - readings[0];
    assert.ok(growth < 64 * 1048576, `resident memory grew by ${growth} bytes: ${readings}`);
  });
});
