// close(), the destructor and the external-memory account.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { native, encoderOptions, decoderOptions, runNode } = require('./helpers/native');
const { buildMemoryProbe } = require('./helpers/memory-probe');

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
    const probe = buildMemoryProbe();
    if (probe === null) return t.skip('no C compiler to build the memory probe with');
    t.after(probe.remove);
    // Every reading is a difference of the account around one action, taken after a full
    // collection so that garbage from earlier cannot be freed in between. Every Buffer is made
    // and touched (buf.buffer) up front: V8 adds a small typed array's bytes to the same account
    // the first time native code asks for its data.
    const r = runNode(`
      const account = require(${JSON.stringify(probe.file)});
      const m = require(process.env.KELVARIN_BINDING);
      const enc = {check: 4, preset: 1, filters: [33], threads: 1};
      const dec = {check: 4, preset: 1, filters: [33]};
      const out = Buffer.alloc(1 << 16);
      out.buffer;
      const readings = {};
      const change = (name, action) => {
        gc();
        const before = account();
        action();
        readings[name] = account() - before;
      };
      let a;
      let b;
      change('construct an encoder', () => { a = new m.LZMA(0, enc); });
      change('construct a decoder', () => { b = new m.LZMA(1, dec); });
      change('construct a multi-threaded encoder', () => { new m.LZMA(0, {...enc, threads: 2}).close(); });
      change('failed constructions', () => {
        for (const bad of [{...enc, preset: 10}, {...enc, threads: 'x'}, {...enc, filters: [0]}]) {
          try { new m.LZMA(0, bad); } catch {}
        }
        try { new m.LZMA(1, {...dec, memlimit: -1}); } catch {}
      });
      change('close', () => a.close());
      change('close twice more', () => { a.close(); a.close(); });
      change('close during a run', () => {
        b.code(m.LZMA_RUN, null, 0, 0, out, 0, () => {
          readings['end of the run'] = account() - inFlight;
          change('close in the callback', () => b.close());
          collect();
        });
        b.close();
      });
      const inFlight = account();
      function collect() {
        const collected = new Set();
        const registry = new FinalizationRegistry((name) => collected.add(name));
        change('construct two, close one', () => {
          registry.register(new m.LZMA(0, enc), 'open');
          const c = new m.LZMA(0, enc);
          c.close();
          registry.register(c, 'closed');
        });
        const before = account();
        const wait = (turns) => {
          gc();
          if (collected.size === 2) {
            readings['collect both'] = account() - before;
            process.stdout.write(JSON.stringify(readings));
          } else if (turns === 0) {
            throw new Error('the streams were not collected');
          } else {
            setImmediate(wait, turns - 1);
          }
        };
        wait(100);
      }
    `, { nodeArgs: ['--expose-gc'] });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), {
      'construct an encoder': 368,
      'construct a decoder': 368,
      'construct a multi-threaded encoder': 0,
      'failed constructions': 0,
      'close': -368,
      'close twice more': 0,
      'close during a run': -368,
      'end of the run': 0,
      'close in the callback': 0,
      'construct two, close one': 368,
      'collect both': 0,
    });
  });
});
