// Coding errors: their shape from the one table, the caller's stack on asynchronous errors,
// liblzma set-up failures, and a process left healthy after a run of bad inputs.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { promisify } = require('node:util');
const kelvarin = require('..');
const promises = require('../lib/promises');
const errors = require('../lib/errors');

const { constants } = kelvarin;

describe('coding errors', { timeout: 30000 }, () => {
  test('the table covers every return code past LZMA_STREAM_END', () => {
    for (let ret = constants.LZMA_NO_CHECK; ret <= constants.LZMA_PROG_ERROR; ret++) {
      const error = errors.codingError(ret);
      assert.ok(error instanceof Error);
      assert.equal(constants[error.code], ret);
      assert.equal(error.errno, ret);
    }
    assert.equal(errors.codingError(constants.LZMA_BUF_ERROR).message, 'Unexpected end of input');
    assert.equal(errors.codingError(constants.LZMA_MEM_ERROR).message, 'Memory allocation failed');
    assert.equal(errors.codingError(constants.LZMA_OPTIONS_ERROR).message, 'Unsupported options');
    assert.equal(errors.codingError(constants.LZMA_PROG_ERROR).message, 'Internal error');
    assert.equal(errors.codingError(constants.LZMA_UNSUPPORTED_CHECK).message, 'Unsupported integrity check');
  });

  // Named functions, so that the stack can be searched for the call.
  async function callbackCaller() {
    await promisify(kelvarin.unxz)(Buffer.from('not xz at all'));
  }
  async function promiseCaller() {
    await promises.unxz(Buffer.from('not xz at all'));
  }
  function streamlessCaller(done) {
    kelvarin.xz('x', { maxOutputLength: 1 }, done);
  }
  test('asynchronous errors carry the stack of the call', async () => {
    for (const caller of [callbackCaller, promiseCaller]) {
      await assert.rejects(caller(), (error) => {
        assert.equal(error.code, 'LZMA_FORMAT_ERROR');
        assert.match(error.stack, /^Error: File format not recognized\n/);
        assert.match(error.stack, new RegExp(`at ${caller.name} .*api-errors\\.test\\.js`));
        return true;
      });
    }
    const error = await new Promise((resolve) => streamlessCaller(resolve));
    assert.equal(error.code, 'ERR_BUFFER_TOO_LARGE');
    assert.match(error.stack, /^RangeError: Cannot create a Buffer larger than 1 bytes\n/);
    assert.match(error.stack, /at streamlessCaller /);
  });

  test('the callback is never called within the call', () => {
    let called = false;
    kelvarin.unxz(Buffer.alloc(0), () => {
      called = true;
    });
    assert.equal(called, false);
  });

  test('a liblzma set-up failure becomes the table error in every form', async () => {
    // liblzma's multi-threaded encoder takes at most 16384 threads.
    const options = { threads: 100000 };
    const expected = { name: 'Error', code: 'LZMA_OPTIONS_ERROR', message: 'Unsupported options' };
    assert.throws(() => kelvarin.xzSync('x', options), expected);
    assert.throws(() => kelvarin.createXz(options), expected);
    await assert.rejects(promisify(kelvarin.xz)('x', options), expected);
    await assert.rejects(promises.xz('x', options), expected);
    const other = new TypeError('something else');
    assert.equal(errors.fromSetupError(other), other);
  });

  test('a thousand bad inputs in a row leave the process able to work', async () => {
    const good = kelvarin.xzSync('still fine');
    for (let i = 0; i < 1000; i++) {
      const bad = Buffer.from(good);
      bad[12 + (i % (bad.length - 12))] ^= 1 + (i % 255);
      try {
        kelvarin.unxzSync(bad);
      } catch (error) {
        assert.match(error.code, /^LZMA_/);
      }
    }
    assert.equal((await promises.unxz(good)).toString(), 'still fine');
  });
});
