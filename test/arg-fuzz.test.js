// Seeded argument fuzzing of the native API: new LZMA, codeSync, code, close, parseFileIndex and
// isXZ called 20,000 times with hostile mixes of values. Every call must give a well-formed result
// or throw one of the module's own messages, or the very error that one of the fuzzer's own hooks
// (a getter, valueOf, a Proxy trap) threw. The calls run in a child process so that a crash or a
// sanitizer report fails this test with the seed in its message.
//
// Replay: KELVARIN_FUZZ_SEED=<seed> node --test test/arg-fuzz.test.js; add
// KELVARIN_ARG_FUZZ_TRACE=1 to print each call before it is made (to stderr).
'use strict';

const CALLS = 20000;
const CHILD_FLAG = 'KELVARIN_ARG_FUZZ_CHILD';

// The module's fixed messages, as thrown in src/*.cc and src/core/file_index.cc.
const MODULE_MESSAGES = new Set([
  'Wrong number of arguments, expected mode(int) and opts(object)',
  'Expected mode to be an integer',
  'Expected object as second argument',
  "Expected 'check' to be an integer",
  "Expected 'preset' to be an integer",
  'Invalid stream mode',
  "Expected 'filters' to be an array",
  'More filters than allowed maximum',
  'Unsupported preset, possibly a bug',
  'Filter must be an integer',
  'Threads must be an integer',
  'memlimit out of range or precision lost',
  'memlimit number exceeds MAX_SAFE_INTEGER (use bigint for values >= 2^53)',
  'memlimit must be a Number or BigInt',
  'Invalid arguments: LZMA::Code requires 7 arguments (flushFlag, input_buffer, input_offset, ' +
    'availInBefore, output_buffer, output_offset, callback)',
  'Invalid arguments: LZMA::Code requires 6 arguments (flushFlag, input_buffer, input_offset, ' +
    'availInBefore, output_buffer, output_offset)',
  'flushFlag must be an integer',
  "Invalid argument: 'input_buffer' must be a Buffer",
  'Input buffer exceeds maximum size of 512MB',
  'Input offset out of bounds!',
  "Invalid argument: 'output_buffer' must be a Buffer",
  'Output buffer exceeds maximum size of 512MB',
  'Output offset exceeds buffer length',
  "Invalid argument: 'callback' must be a Function",
  'Stream is busy - concurrent operations not allowed',
  'Expected a Buffer argument',
  'Buffer too small for XZ stream',
  'Not an XZ stream (invalid magic)',
  'Failed to decode stream header',
  'Failed to decode stream footer',
  'Stream header and footer do not match',
  'Invalid index size in footer',
  'Failed to decode index',
]);
const MODULE_PATTERNS = [/^LZMA (encoder|decoder) failure, returned \d+$/];

// Errors that do not come from a message in src/ but from the host, reached through the
// module's own conversion calls. ToNumber of a BigInt, a Symbol or an object without a
// primitive value throws the engine's TypeError (napi_coerce_to_number); a DataView passes the
// Buffer test but not the typed-array query, whose failure the module rethrows under Node-API's
// text for napi_invalid_arg; the engine refuses a method called on a foreign receiver and any
// access through a revoked Proxy. ToNumber of a Buffer calls its toString, which refuses a
// Buffer too large to become a string.
const HOST_MESSAGES = new Set([
  'Cannot convert a BigInt value to a number',
  'Cannot convert a Symbol value to a number',
  'Cannot convert object to primitive value',
  'Invalid argument',
  'Illegal invocation',
]);
const HOST_PATTERNS = [
  /^Cannot perform '\w+' on a proxy that has been revoked$/,
  /^Cannot create a string longer than 0x[0-9a-f]+ characters$/,
];

if (process.env[CHILD_FLAG]) {
  runChild(Number(process.env.KELVARIN_FUZZ_SEED), Number(process.env[CHILD_FLAG]));
} else {
  runParent();
}

function runParent() {
  const { describe, test } = require('node:test');
  const assert = require('node:assert');
  const { spawnSync } = require('node:child_process');

  const seed = process.env.KELVARIN_FUZZ_SEED
    ? Number(process.env.KELVARIN_FUZZ_SEED) >>> 0
    : (Math.random() * 2 ** 32) >>> 0;
  const sanitizer = Boolean(process.env.KELVARIN_SANITIZE);
  // Generous bounds for a hang: the run takes a few seconds, some more under the sanitizers.
  const childTimeout = sanitizer ? 280_000 : 150_000;

  describe('argument fuzzing of the native API', () => {
    test(`${CALLS} seeded calls end in results or the module's own errors (seed ${seed})`, {
      timeout: childTimeout + 20_000,
    }, (t) => {
      t.diagnostic(`seed ${seed}; replay with KELVARIN_FUZZ_SEED=${seed}`);
      console.log(`arg-fuzz seed ${seed}`);
      const r = spawnSync(process.execPath, [__filename], {
        env: { ...process.env, [CHILD_FLAG]: String(CALLS), KELVARIN_FUZZ_SEED: String(seed) },
        encoding: 'utf8',
        timeout: childTimeout,
        maxBuffer: 64 * 1024 * 1024,
      });
      const tail = `${r.stderr}`.split('\n').slice(-60).join('\n');
      assert.strictEqual(
        r.status,
        0,
        `seed ${seed}: child ended with status ${r.status}, signal ${r.signal}\n${tail}`,
      );
      const summary = JSON.parse(r.stdout.trim().split('\n').pop());
      t.diagnostic(`outcomes: ${JSON.stringify(summary)}`);
      assert.strictEqual(summary.calls, CALLS);
      // The mix must reach real coding steps and every kind of failure, or the run proved little.
      for (const kind of ['result', 'module', 'hook', 'async']) {
        assert.ok(summary[kind] > 0, `seed ${seed}: no outcome of kind ${kind}`);
      }
    });
  });
}

async function runChild(seed, calls) {
  const native = require('../lib/binding');
  const trace = Boolean(process.env.KELVARIN_ARG_FUZZ_TRACE);

  const random = require('./helpers/samples').makeRandom(seed);
  const int = (n) => Math.floor(random() * n);
  const pick = (list) => list[int(list.length)];
  const chance = (p) => random() < p;

  class HookError extends Error {}
  let hookCount = 0;
  const hookThrow = () => {
    throw new HookError(`arg-fuzz hook ${++hookCount}`);
  };

  // The two large Buffers are made once and reused: 2^29 - 1 bytes is the largest kind allowed,
  // 2^29 + 1 is just past the limit. Their memory stays untouched, hence mostly not resident.
  const bigBelow = Buffer.allocUnsafeSlow(2 ** 29 - 1);
  const bigAbove = Buffer.allocUnsafeSlow(2 ** 29 + 1);
  const xzFile = (() => {
    const s = new native.LZMA(native.STREAM_ENCODE, {
      check: native.LZMA_CHECK_CRC32, preset: 0, filters: [native.LZMA_FILTER_LZMA2], threads: 1,
    });
    const out = Buffer.alloc(4096);
    const text = Buffer.from('argument fuzzing '.repeat(20));
    const [, , left1] = s.codeSync(native.LZMA_RUN, text, 0, text.length, out, 0);
    const [, , left2] = s.codeSync(native.LZMA_FINISH, null, 0, 0, out, 4096 - left1);
    s.close();
    return out.subarray(0, 4096 - left2);
  })();

  // Buffers that belong to the current call, so that a hook can detach or shrink them.
  let detachable = [];

  function detachOne() {
    const victim = detachable.length ? pick(detachable) : null;
    if (victim === null) return;
    // A victim detached by an earlier hook of the same call refuses both; that is no finding.
    try {
      if (victim.resizable && chance(0.7)) victim.resize(int(victim.byteLength + 1));
      else structuredClone(victim, { transfer: [victim] });
    } catch {}
  }

  function smallBuffer() {
    const n = pick([0, 1, 5, 6, 12, 24, 64, 511, 4096]);
    const kind = int(4);
    if (kind === 0) return Buffer.alloc(n, int(256));
    if (kind === 1) {
      const ab = new ArrayBuffer(n);
      detachable.push(ab);
      return Buffer.from(ab);
    }
    if (kind === 2) {
      const ab = new ArrayBuffer(n, { maxByteLength: n * 2 + 8 });
      detachable.push(ab);
      return Buffer.from(ab);
    }
    const copy = Buffer.from(xzFile.subarray(0, Math.min(n, xzFile.length)));
    if (chance(0.3)) copy[int(copy.length || 1)] ^= 1 << int(8);
    return copy;
  }

  function detachedBuffer() {
    const ab = new ArrayBuffer(16);
    const b = Buffer.from(ab);
    structuredClone(ab, { transfer: [ab] });
    return b;
  }

  const EDGE_NUMBERS = [
    0, -0, 1, -1, 2, 3, 6, 9, 0.5, -0.5, NaN, Infinity, -Infinity,
    2 ** 29 - 1, 2 ** 29, 2 ** 29 + 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 53,
    2 ** 53 + 2, 2 ** 64, -(2 ** 53), Number.MAX_VALUE, Number.MIN_VALUE,
  ];

  function number() {
    return chance(0.5) ? pick(EDGE_NUMBERS) : int(chance(0.8) ? 600 : 2 ** 32);
  }

  function bigint() {
    return pick([0n, 1n, -1n, 2n ** 53n, 2n ** 63n, 2n ** 64n - 1n, 2n ** 64n, 64n << 20n]);
  }

  // A value that runs code when converted: it may answer a number, throw, or detach a Buffer.
  function activeObject() {
    const k = int(6);
    if (k === 0) return { valueOf: () => number() };
    if (k === 1) return { valueOf: hookThrow };
    if (k === 2) {
      return {
        valueOf: () => {
          detachOne();
          return number();
        },
      };
    }
    if (k === 3) return { [Symbol.toPrimitive]: hookThrow };
    if (k === 4) return new Proxy({}, { get: hookThrow });
    const revocable = Proxy.revocable({}, {});
    revocable.revoke();
    return revocable.proxy;
  }

  function anyValue(depth = 0) {
    switch (int(14)) {
      case 0:
      case 1:
      case 2:
        return number();
      case 3:
        return bigint();
      case 4:
        return pick(['', '0', '1', '6', 'abc', '0x10', ' 12 ']);
      case 5:
        return pick([null, undefined, true, false]);
      case 6:
        return activeObject();
      case 7:
        return smallBuffer();
      case 8:
        return pick([bigBelow, bigAbove, detachedBuffer(), Buffer.alloc(0)]);
      case 9:
        return pick([
          new DataView(new ArrayBuffer(8)),
          new Uint16Array(4),
          new Float64Array(2),
          new BigInt64Array(1),
          new Uint8Array(8),
          new ArrayBuffer(8),
        ]);
      case 10:
        return Symbol('arg-fuzz');
      case 11:
        return depth < 2 ? options(depth + 1) : {};
      case 12:
        return () => {};
      default:
        return [number(), number()];
    }
  }

  // Valid values most of the time, so that calls get past the early checks.
  function optionValue(valid, depth) {
    return chance(0.75) ? valid() : anyValue(depth);
  }

  function filters(depth) {
    if (!chance(0.8)) return anyValue(depth);
    const ids = [native.LZMA_FILTER_X86, native.LZMA_FILTER_DELTA, native.LZMA_FILTER_ARM, 0, 2, 11];
    const list = [];
    const extra = int(4);
    for (let i = 0; i < extra; i++) list.push(chance(0.7) ? pick(ids) : anyValue(depth + 1));
    if (chance(0.85)) list.push(native.LZMA_FILTER_LZMA2);
    if (chance(0.05)) Object.defineProperty(list, 0, { get: hookThrow });
    return list;
  }

  function options(depth = 0) {
    const o = {};
    // Presets and thread counts stay cheap: a preset-9 encoder asks liblzma for 674 MiB.
    if (chance(0.95)) o.check = optionValue(() => pick([0, 1, 4, 10, 3, 16]), depth);
    if (chance(0.95)) o.preset = optionValue(() => pick([0, 1, 0x80000000, 0x80000001, 10, -1]), depth);
    if (chance(0.95)) o.filters = filters(depth);
    if (chance(0.9)) o.threads = optionValue(() => pick([0, 1, 2, 3, 2 ** 32 - 1, 20000]), depth);
    if (chance(0.7)) o.memlimit = optionValue(() => pick([undefined, null, 1, 4096, 64 << 20, 2 ** 53 - 1, 2n ** 64n - 1n, 64n << 20n]), depth);
    if (chance(0.05)) Object.defineProperty(o, pick(['check', 'preset', 'filters', 'threads', 'memlimit']), { get: hookThrow });
    if (chance(0.03)) return new Proxy(o, { get: (target, key) => (chance(0.5) ? hookThrow() : target[key]) });
    return o;
  }

  const outcomes = { calls: 0, result: 0, module: 0, host: 0, hook: 0, async: 0 };
  const streams = [];
  let pending = 0;
  // The queued runs that have not called back yet, by call number, with their arguments.
  const inFlight = new Map();
  const made = new WeakMap();
  let callNumber = 0;

  // A short text for a value that runs none of its code (a revoked Proxy refuses even a look
  // at its prototype).
  function describe(v) {
    if (typeof v === 'bigint') return `${v}n`;
    if (typeof v === 'function') return 'function';
    if (typeof v === 'symbol') return 'symbol';
    if (v === null || typeof v !== 'object') return Object.is(v, -0) ? '-0' : String(v);
    try {
      if (Buffer.isBuffer(v)) return `Buffer(${v.length})`;
      if (ArrayBuffer.isView(v)) return `${v.constructor.name}(${v.byteLength})`;
      if (v instanceof native.LZMA) return 'LZMA';
    } catch {}
    return 'object';
  }

  function classify(err) {
    if (err instanceof HookError) return 'hook';
    const message = err && err.message;
    if (!(err instanceof Error)) throw new Error(`a non-Error was thrown: ${String(err)}`);
    if (MODULE_MESSAGES.has(message) || MODULE_PATTERNS.some((p) => p.test(message))) return 'module';
    if (HOST_MESSAGES.has(message) || HOST_PATTERNS.some((p) => p.test(message))) return 'host';
    throw new Error(`unexpected error ${err.name}: ${message}\n${err.stack}`);
  }

  function checkCodingResult(ret, inLeft, outLeft) {
    for (const v of [ret, inLeft, outLeft]) {
      if (!Number.isInteger(v) || v < 0) throw new Error(`bad coding result ${[ret, inLeft, outLeft]}`);
    }
    if (ret > native.LZMA_PROG_ERROR) throw new Error(`unknown return code ${ret}`);
  }

  function receiver() {
    if (streams.length && chance(0.95)) return pick(streams);
    return pick([{}, Object.create(native.LZMA.prototype), null, undefined]);
  }

  function codingArgs(async) {
    // Half of the windows are made to fit their Buffers, so that many calls reach a real step.
    const input = chance(0.15) ? null : chance(0.8) ? smallBuffer() : anyValue();
    const output = chance(0.85) ? smallBuffer() : anyValue();
    const inLength = Buffer.isBuffer(input) ? input.length : 16;
    const outLength = Buffer.isBuffer(output) ? output.length : 16;
    const inOffset = chance(0.5) ? int(inLength + 1) : chance(0.6) ? int(8) : anyValue();
    const args = [
      chance(0.8) ? pick([0, 1, 2, 3]) : anyValue(),
      input,
      inOffset,
      chance(0.5) && typeof inOffset === 'number' ? int(Math.max(0, inLength - inOffset) + 1)
        : chance(0.6) ? int(600) : anyValue(),
      output,
      chance(0.5) ? int(outLength + 1) : chance(0.6) ? int(8) : anyValue(),
    ];
    if (async) {
      const id = callNumber;
      args.push(
        chance(0.9)
          ? (ret, inLeft, outLeft) => {
              if (!inFlight.has(id)) throw new Error(`call ${id}: a second or unexpected callback`);
              pending--;
              inFlight.delete(id);
              outcomes.async++;
              checkCodingResult(ret, inLeft, outLeft);
            }
          : anyValue(),
      );
    }
    // Now and then one argument too many or too few.
    if (chance(0.03)) args.push(anyValue());
    if (chance(0.03)) args.pop();
    return args;
  }

  const operations = [
    ['new LZMA', 3, () => {
      const args = chance(0.9) ? [chance(0.9) ? int(2) : anyValue(), options()] : [anyValue()];
      const s = new native.LZMA(...args);
      if (!(s instanceof native.LZMA)) throw new Error('constructor returned a non-LZMA');
      const o = args[1];
      made.set(s, `${describe(args[0])}, threads ${describe(o.threads)}, preset ${describe(o.preset)}, ` +
        `filters ${Array.isArray(o.filters) ? `[${o.filters.map(describe)}]` : describe(o.filters)}`);
      streams.push(s);
      // Streams that fall out of the pool without close() are left to the garbage collector.
      if (streams.length > 12) {
        const dropped = streams.splice(int(streams.length), 1)[0];
        if (chance(0.5)) dropped.close();
      }
    }],
    ['codeSync', 6, () => {
      const r = native.LZMA.prototype.codeSync.apply(receiver(), codingArgs(false));
      if (!Array.isArray(r) || r.length !== 3) throw new Error(`codeSync returned ${r}`);
      checkCodingResult(...r);
    }],
    ['code', 3, () => {
      const args = codingArgs(true);
      const willCallBack = typeof args[6] === 'function' && args[6].length === 3 && args.length === 7;
      const self = receiver();
      if (willCallBack) {
        pending++;
        const stream = self instanceof native.LZMA ? `stream (${made.get(self)})` : 'foreign';
        inFlight.set(callNumber, `${stream}: code(${args.slice(0, 6).map(describe).join(', ')})`);
      }
      try {
        const r = native.LZMA.prototype.code.apply(self, args);
        if (r !== undefined) throw new Error(`code returned ${r}`);
      } catch (err) {
        if (willCallBack) {
          pending--;
          inFlight.delete(callNumber);
        }
        throw err;
      }
    }],
    ['close', 1, () => {
      const r = native.LZMA.prototype.close.apply(receiver(), chance(0.1) ? [anyValue()] : []);
      if (r !== undefined) throw new Error(`close returned ${r}`);
    }],
    ['parseFileIndex', 2, () => {
      const r = native.parseFileIndex(...(chance(0.9) ? [chance(0.5) ? xzFile : anyValue()] : []));
      for (const key of ['uncompressedSize', 'compressedSize', 'streamCount', 'blockCount', 'check', 'memoryUsage']) {
        if (typeof r[key] !== 'number') throw new Error(`parseFileIndex result lacks ${key}`);
      }
    }],
    ['isXZ', 2, () => {
      const r = native.isXZ(...(chance(0.9) ? [chance(0.3) ? xzFile : anyValue()] : []));
      if (typeof r !== 'boolean') throw new Error(`isXZ returned ${r}`);
    }],
  ];
  const weighted = operations.flatMap((op) => Array(op[1]).fill(op));

  const messages = {};
  for (let i = 0; i < calls; i++) {
    // A turn of the event loop now and then lets finished runs call back and free their streams.
    if (i % 20 === 0) await new Promise((resolve) => setImmediate(resolve));
    callNumber = i;
    detachable = [];
    const [name, , run] = pick(weighted);
    if (trace) process.stderr.write(`call ${i}: ${name}\n`);
    outcomes.calls++;
    try {
      run();
      outcomes.result++;
    } catch (err) {
      const kind = classify(err);
      outcomes[kind]++;
      if (kind !== 'hook') messages[err.message] = (messages[err.message] || 0) + 1;
    }
  }

  // Waits for every queued run's callback, then closes what is left.
  const deadline = setTimeout(() => {
    process.stderr.write(`seed ${seed}: ${pending} asynchronous runs never called back:\n`);
    for (const [id, what] of inFlight) process.stderr.write(`  call ${id}, ${what}\n`);
    process.exit(3);
  }, 60_000);
  const poll = setInterval(() => {
    if (pending > 0) return;
    clearInterval(poll);
    clearTimeout(deadline);
    for (const s of streams) s.close();
    if (process.env.KELVARIN_ARG_FUZZ_MESSAGES) process.stderr.write(`${JSON.stringify(messages, null, 1)}\n`);
    process.stdout.write(`${JSON.stringify(outcomes)}\n`);
  }, 10);
}
