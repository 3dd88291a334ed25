// close(), the destructor and the external-memory account.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { native, encoderOptions, decoderOptions, traceExternalMemory } = require('./helpers/native');

const { LZMA, LZMA_RUN, LZMA_FINISH, LZMA_PROG_ERROR, LZMA_STREAM_END } = native;
const T = { timeout: 60000 };

describe('close', () => {
  test('returns undefined whatever it is given, and a closed stream answers LZMA_PROG_ERROR', () => {
    const s = new LZMA(0, encoderOptions());
    assert.equal(s.close(), undefined);
    assert.equal(s.close(1, 'two', {}), undefined);
    const out = Buffer.alloc(100);
    assert.deepEqual(s.codeSync(LZMA_FINISH, null, 0, 0, out, 0), [LZMA_PROG_ERROR, 0, 100]);
    assert.deepEqual(s.codeSync(LZMA_RUN, Buffer.alloc(9), 2, 7, out, 40), [LZMA_PROG_ERROR, 7, 60]);
  });

  test('code after close calls back with LZMA_PROG_ERROR and the window sizes', T, async () => {
    const s = new LZMA(1, decoderOptions());
    s.close();
    const out = Buffer.alloc(33);
    const r = await new Promise((resolve) => s.code(LZMA_RUN, Buffer.alloc(5), 0, 5, out, 3, (...a) => resolve(a)));
    assert.deepEqual(r, [LZMA_PROG_ERROR, 5, 30]);
  });

  test('close during a run lets the run finish with its own result, then ends the stream', T, async () => {
    const s = new LZMA(0, encoderOptions({ preset: 1 }));
    const input = Buffer.alloc(1 << 20, 9);
    const out = Buffer.alloc(1 << 20);
    const r = await new Promise((resolve) => {
      s.code(LZMA_FINISH, input, 0, input.length, out, 0, (...a) => resolve(a));
      assert.equal(s.close(), undefined);
    });
    assert.deepEqual(r.slice(0, 2), [LZMA_STREAM_END, 0]);
    assert.equal(s.codeSync(LZMA_RUN, null, 0, 0, out, 0)[0], LZMA_PROG_ERROR);
  });
});

describe('close made by an argument of a call that then fails its checks', () => {
  // Each row builds the arguments of one coding call from `closing`, a value whose valueOf
  // closes the stream; the checks then fail after it ran, with `error`. A row with a
  // `callback` of its own is for code only.
  const rows = [
    {
      label: 'availInBefore closes, then the input window is out of bounds',
      args: (closing) => [LZMA_RUN, Buffer.from('abc'), 0, closing(99), Buffer.alloc(10), 0],
      error: { name: 'Error', message: 'Input offset out of bounds!' },
    },
    {
      label: 'availInBefore closes, then output_buffer is not a Buffer',
      args: (closing) => [LZMA_RUN, Buffer.from('abc'), 0, closing(3), 'x', 0],
      error: { name: 'TypeError', message: "Invalid argument: 'output_buffer' must be a Buffer" },
    },
    {
      label: 'input_offset closes and then throws',
      args: (closing) => [LZMA_RUN, Buffer.from('abc'), closing(new Error('boom')), 3, Buffer.alloc(10), 0],
      error: { name: 'Error', message: 'boom' },
    },
    {
      label: 'output_offset closes, then the output offset is out of range',
      args: (closing) => [LZMA_RUN, null, 0, 0, Buffer.alloc(10), closing(11)],
      error: { name: 'RangeError', message: 'Output offset exceeds buffer length' },
    },
    {
      label: 'output_offset closes, then the callback is not a Function',
      args: (closing) => [LZMA_RUN, null, 0, 0, Buffer.alloc(10), closing(0)],
      callback: 'not a function',
      error: { name: 'TypeError', message: "Invalid argument: 'callback' must be a Function" },
    },
  ];
  const forms = {
    codeSync: (s, args) => s.codeSync(...args),
    code: (s, args, callback = () => assert.fail('no callback is due')) => s.code(...args, callback),
  };
  const cases = Object.entries(forms).flatMap(([form, call]) =>
    rows.filter((row) => form === 'code' || !('callback' in row)).map((row) => ({ form, call, ...row })));

  for (const { form, label, call, args, callback, error } of cases) {
    test(`${form}: ${label}: the stream is ended`, T, async () => {
      const s = new LZMA(0, encoderOptions());
      const closing = (result) => ({
        valueOf() {
          s.close();
          if (result instanceof Error) throw result;
          return result;
        },
      });
      assert.throws(() => call(s, args(closing), callback), error);
      const out = Buffer.alloc(200);
      assert.deepEqual(s.codeSync(LZMA_FINISH, null, 0, 0, out, 0), [LZMA_PROG_ERROR, 0, 200]);
      const r = await new Promise((resolve) => s.code(LZMA_FINISH, null, 0, 0, out, 0, (...a) => resolve(a)));
      assert.deepEqual(r, [LZMA_PROG_ERROR, 0, 200]);
    });
  }
});

describe('the external-memory account', () => {
  test('each stream adds 368 bytes once, and only its first close gives them back', T, (t) => {
    const trace = traceExternalMemory(`
      const m = require(process.env.KELVARIN_BINDING);
      const enc = {check: 4, preset: 1, filters: [33], threads: 1};
      const dec = {check: 4, preset: 1, filters: [33]};
      mark('construct');
      const a = new m.LZMA(0, enc);
      const b = new m.LZMA(1, dec);
      mark('failures');
      for (const bad of [{...enc, preset: 10}, {...enc, threads: 'x'}, {...enc, filters: [0]}]) {
        try { new m.LZMA(0, bad); } catch {}
      }
      try { new m.LZMA(1, {...dec, memlimit: -1}); } catch {}
      mark('close');
      a.close(); a.close(); a.close();
      mark('run');
      const out = Buffer.alloc(1 << 20);
      b.code(m.LZMA_RUN, null, 0, 0, out, 0, () => {
        mark('callback');
        b.close();
        mark('collect');
        (function () { new m.LZMA(0, enc); const c = new m.LZMA(0, enc); c.close(); })();
        setImmediate(() => { gc(); setImmediate(() => { gc(); mark('end'); }); });
      });
      b.close();
      mark('closed-during-run');
    `);
    if (trace === null) return t.skip('gdb is not available');
    assert.deepEqual(trace, [
      'construct', 368, 368,
      'failures',
      'close', -368,
      'run', -368, 'closed-during-run',
      'callback',
      'collect', 368, 368, -368,
      'end',
    ]);
  });
});
