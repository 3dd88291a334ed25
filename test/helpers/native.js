// Shared helpers for the native module's tests: stream options, codeSync and code loops, and
// child Node processes for the cases where a crash or an exit is what is tested.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { spawnAsync } = require('./child');

const native = require('../../lib/binding');

const bindingPath = path.join(__dirname, '..', '..', 'lib', 'binding.js');

// The .node file whose module lib/binding.js handed out: the release build, or the build that the
// sanitizer run put in its place.
const nativeFile = Object.values(require.cache)
  .find((m) => m.exports === native && m.filename.endsWith('.node')).filename;

function encoderOptions(extra = {}) {
  return {
    check: native.LZMA_CHECK_CRC64,
    preset: 6,
    filters: [native.LZMA_FILTER_LZMA2],
    threads: 1,
    ...extra,
  };
}

function decoderOptions(extra = {}) {
  return {
    check: native.LZMA_CHECK_CRC64,
    preset: 6,
    filters: [native.LZMA_FILTER_LZMA2],
    ...extra,
  };
}

// Codes `input` through `stream` with codeSync over windows of `window` bytes, as a caller
// would: LZMA_RUN while input is left, then LZMA_FINISH with a null input. Returns the last
// return code and the output; stops at the first code other than LZMA_OK.
function runSync(stream, input, window = 64 * 1024) {
  const out = Buffer.alloc(window);
  const chunks = [];
  let offset = 0;
  let ret;
  for (;;) {
    let inLeft;
    let outLeft;
    if (offset < input.length) {
      const avail = Math.min(window, input.length - offset);
      [ret, inLeft, outLeft] = stream.codeSync(native.LZMA_RUN, input, offset, avail, out, 0);
      offset += avail - inLeft;
    } else {
      [ret, , outLeft] = stream.codeSync(native.LZMA_FINISH, null, 0, 0, out, 0);
    }
    chunks.push(Buffer.from(out.subarray(0, window - outLeft)));
    if (ret !== native.LZMA_OK) break;
  }
  return { ret, output: Buffer.concat(chunks) };
}

// The same loop through code(), one step per callback.
function runAsync(stream, input, window = 64 * 1024) {
  return new Promise((resolve) => {
    const out = Buffer.alloc(window);
    const chunks = [];
    let offset = 0;
    const step = () => {
      const finishing = offset >= input.length;
      const avail = finishing ? 0 : Math.min(window, input.length - offset);
      const done = (ret, inLeft, outLeft) => {
        if (!finishing) offset += avail - inLeft;
        chunks.push(Buffer.from(out.subarray(0, window - outLeft)));
        if (ret !== native.LZMA_OK) resolve({ ret, output: Buffer.concat(chunks) });
        else step();
      };
      if (finishing) stream.code(native.LZMA_FINISH, null, 0, 0, out, 0, done);
      else stream.code(native.LZMA_RUN, input, offset, avail, out, 0, done);
    };
    step();
  });
}

function encode(input, extra, window) {
  const stream = new native.LZMA(native.STREAM_ENCODE, encoderOptions(extra));
  const result = runSync(stream, input, window);
  stream.close();
  return result;
}

function decode(input, extra, window) {
  const stream = new native.LZMA(native.STREAM_DECODE, decoderOptions(extra));
  const result = runSync(stream, input, window);
  stream.close();
  return result;
}

// Runs `source` in a fresh Node process with the module's path in KELVARIN_BINDING.
function runNode(source, { nodeArgs = [], timeout = 120000 } = {}) {
  const r = spawnSync(process.execPath, [...nodeArgs, '-e', source], {
    env: { ...process.env, KELVARIN_BINDING: bindingPath },
    encoding: 'utf8',
    timeout,
    maxBuffer: 64 * 1024 * 1024,
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

// The standard output of a child run by runNode or runNodeAsync, after checking that it exited
// with status 0, by no signal and with no sanitizer report.
function outputOf(r) {
  assert.equal(r.signal, null, `child killed by ${r.signal}\n${r.stderr}`);
  assert.equal(r.status, 0, `child exited ${r.status}\n${r.stderr}`);
  assert.doesNotMatch(r.stderr, /Sanitizer|runtime error/);
  return r.stdout;
}

// The same as runNode, without blocking the test process, so that independent cases can run
// their children side by side; `env` adds to the child's environment.
async function runNodeAsync(source, { nodeArgs = [], timeout = 120000, env = {} } = {}) {
  const r = await spawnAsync(process.execPath, [...nodeArgs, '-e', source], {
    env: { ...process.env, ...env, KELVARIN_BINDING: bindingPath },
    encoding: 'utf8',
    timeout,
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

module.exports = {
  native,
  bindingPath,
  nativeFile,
  encoderOptions,
  decoderOptions,
  runSync,
  runAsync,
  encode,
  decode,
  runNode,
  runNodeAsync,
  outputOf,
};
