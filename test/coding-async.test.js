// code(): one step on the worker pool, the busy refusal, runs started from callbacks, and the
// asynchronous resource the host sees.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { createHook } = require('node:async_hooks');
const { native, encoderOptions, decoderOptions, runSync, runAsync, runNode } = require('./helpers/native');
const { mixedData } = require('./helpers/samples');

const { LZMA, LZMA_RUN, LZMA_FINISH, LZMA_OK, LZMA_STREAM_END, LZMA_PROG_ERROR } = native;
const BUSY = 'Stream is busy - concurrent operations not allowed';
const T = { timeout: 30000 };

const encoder = () => new LZMA(native.STREAM_ENCODE, encoderOptions());
const codeOnce = (s, ...args) => new Promise((resolve) => {
  s.code(...args, function (...result) {
    resolve({ result, self: this });
  });
});

describe('code', () => {
  test('calls back once with three Numbers and this undefined', T, async () => {
    const s = encoder();
    const input = Buffer.alloc(1000, 1);
    const out = Buffer.alloc(4096);
    const { result, self } = await codeOnce(s, LZMA_RUN, input, 0, 1000, out, 0);
    assert.equal(self, undefined);
    assert.deepEqual(result, [LZMA_OK, 0, 4096 - (4096 - result[2])]);
    assert.equal(result.length, 3);
    const fin = await codeOnce(s, LZMA_FINISH, null, 0, 0, out, 0);
    assert.equal(fin.result[0], LZMA_STREAM_END);
    s.close();
  });

  test('codes the same bytes as codeSync, and decodes them back', T, async () => {
    const data = mixedData(1 << 20, 3);
    const sync = runSync(encoder(), data, 65536);
    const async = await runAsync(encoder(), data, 65536);
    assert.equal(async.ret, LZMA_STREAM_END);
    assert.ok(async.output.equals(sync.output));
    const back = await runAsync(new LZMA(1, decoderOptions()), async.output, 16384);
    assert.ok(back.output.equals(data));
  });

  test('a stream in flight refuses code and codeSync and its run goes on undisturbed', T, async () => {
    const s = encoder();
    const input = mixedData(1 << 20);
    const out = Buffer.alloc(1 << 21);
    let calls = 0;
    const done = new Promise((resolve) => {
      s.code(native.LZMA_FULL_FLUSH, input, 0, input.length, out, 0, (...r) => {
        calls++;
        resolve(r);
      });
    });
    assert.throws(() => s.code(LZMA_RUN, null, 0, 0, out, 0, () => assert.fail('second callback')), { message: BUSY });
    assert.throws(() => s.codeSync(LZMA_RUN, null, 0, 0, out, 0), { message: BUSY });
    const [ret, inLeft] = await done;
    assert.deepEqual([ret, inLeft], [LZMA_STREAM_END, 0]);
    await new Promise((r) => setImmediate(r));
    assert.equal(calls, 1);
    assert.equal(s.codeSync(LZMA_RUN, null, 0, 0, out, 0)[0], LZMA_OK);
    s.close();
  });

  test('argument errors are thrown at once, no callback comes, and the stream stays idle', T, async () => {
    const COUNT7 = 'Invalid arguments: LZMA::Code requires 7 arguments (flushFlag, input_buffer, input_offset, availInBefore, output_buffer, output_offset, callback)';
    const out = Buffer.alloc(64);
    const never = () => assert.fail('callback of a refused call');
    const cases = [
      [[0, null, 0, 0, out, 0], Error, COUNT7],
      [[0, null, 0, 0, out, 0, never, 1], Error, COUNT7],
      [['0', null, 0, 0, out, 0, never], Error, 'flushFlag must be an integer'],
      [[0, null, 0, 0, out, 0, 'cb'], TypeError, "Invalid argument: 'callback' must be a Function"],
      [[0, null, 0, 0, 'out', 0, 'cb'], TypeError, "Invalid argument: 'output_buffer' must be a Buffer"],
      [[0, Buffer.alloc(4), 0, 5, out, 0, never], Error, 'Input offset out of bounds!'],
    ];
    const s = encoder();
    for (const [args, Kind, message] of cases) {
      assert.throws(() => s.code(...args), (e) => e.constructor === Kind && e.message === message, message);
    }
    const { result } = await codeOnce(s, LZMA_RUN, null, 0, 0, out, 0);
    assert.equal(result[0], LZMA_OK);
    await new Promise((r) => setTimeout(r, 20));
    s.close();
  });

  test('a null input takes no reference and is coded as no input', T, async () => {
    const s = encoder();
    const out = Buffer.alloc(256);
    const { result } = await codeOnce(s, LZMA_FINISH, null, 'ignored', {}, out, 0);
    assert.equal(result[0], LZMA_STREAM_END);
    s.close();
  });

  test('the host sees the work under the resource name LZMAWorker', T, async () => {
    const types = [];
    const hook = createHook({ init(id, type) { types.push(type); } }).enable();
    const s = encoder();
    await codeOnce(s, LZMA_RUN, null, 0, 0, Buffer.alloc(16), 0);
    hook.disable();
    assert.ok(types.includes('LZMAWorker'), types.join());
    s.close();
  });
});

describe('runs started from callbacks', () => {
  test('a chain of 1,000 steps, each started by the previous callback', T, async () => {
    const data = mixedData(1000 * 256 - 100, 9);
    const s = encoder();
    const window = 256;
    const out = Buffer.alloc(window);
    const chunks = [];
    let offset = 0;
    let steps = 0;
    const ret = await new Promise((resolve) => {
      const step = () => {
        steps++;
        const finishing = offset >= data.length;
        const avail = finishing ? 0 : Math.min(window, data.length - offset);
        const cb = (r, inLeft, outLeft) => {
          offset += avail - inLeft;
          chunks.push(Buffer.from(out.subarray(0, window - outLeft)));
          if (r === LZMA_OK) step();
          else resolve(r);
        };
        if (finishing) s.code(LZMA_FINISH, null, 0, 0, out, 0, cb);
        else s.code(LZMA_RUN, data, offset, avail, out, 0, cb);
      };
      step();
    });
    assert.equal(ret, LZMA_STREAM_END);
    assert.ok(steps >= 1000, `${steps} steps`);
    assert.ok(runSync(new LZMA(1, decoderOptions()), Buffer.concat(chunks)).output.equals(data));
    s.close();
  });

  test('close from inside a callback ends the stream at once', T, async () => {
    const s = encoder();
    const out = Buffer.alloc(64);
    const next = await new Promise((resolve) => {
      s.code(LZMA_RUN, null, 0, 0, out, 0, () => {
        s.close();
        assert.deepEqual(s.codeSync(LZMA_FINISH, null, 0, 0, out, 0), [LZMA_PROG_ERROR, 0, 64]);
        s.code(LZMA_FINISH, null, 0, 0, out, 0, (...r) => resolve(r));
      });
    });
    assert.deepEqual(next, [LZMA_PROG_ERROR, 0, 64]);
  });

  test('a close requested during a run is carried out before its callback', T, async () => {
    const s = encoder();
    const input = mixedData(1 << 20);
    const out = Buffer.alloc(1 << 21);
    const results = await new Promise((resolve) => {
      s.code(native.LZMA_FULL_FLUSH, input, 0, input.length, out, 0, (...first) => {
        // The run itself completed normally; the stream it leaves behind is ended.
        s.code(LZMA_RUN, input, 0, 10, out, 0, (...second) => resolve([first, second]));
      });
      s.close();
    });
    assert.deepEqual(results[0].slice(0, 2), [LZMA_STREAM_END, 0]);
    assert.deepEqual(results[1], [LZMA_PROG_ERROR, 10, out.length]);
  });

  test('a callback that throws still ends its run', T, () => {
    const r = runNode(`
      const m = require(process.env.KELVARIN_BINDING);
      const s = new m.LZMA(0, {check: 4, preset: 1, filters: [33], threads: 1});
      const out = Buffer.alloc(64);
      process.on('uncaughtException', (e) => {
        // Not busy any more: the next step runs. (The host still holds the exception while
        // this handler runs, so the step waits for the next turn.)
        setImmediate(() => {
          const r = s.codeSync(m.LZMA_FINISH, null, 0, 0, out, 0);
          process.stdout.write(e.message + ' ' + r[0]);
        });
      });
      s.code(m.LZMA_RUN, null, 0, 0, out, 0, () => { throw new Error('thrown by callback'); });
    `);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'thrown by callback 1');
  });
});
