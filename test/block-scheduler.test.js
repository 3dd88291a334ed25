'use strict';

// The block scheduler with jobs added as they are found: file order, the thread bound, the
// memory count, and the jobs taken back after a failure. Jobs here are finished by hand, in
// whatever order a case needs.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const { BlockScheduler } = require('../lib/blocks/scheduler');

// A scheduler whose jobs wait to be finished by hand: `finish(job, error)` ends one.
function manual(options = {}) {
  const done = new Map();
  const log = { started: [], delivered: [], cancelled: [], ended: [] };
  const scheduler = new BlockScheduler({
    start(job, callback) {
      log.started.push(job);
      done.set(job, callback);
      return { cancel: () => log.cancelled.push(job) };
    },
    deliver(job, result) {
      log.delivered.push(result);
      return true;
    },
    end(error, job) {
      log.ended.push({ error, job });
    },
    threads: 2,
    window: 4,
    ...options,
  });
  scheduler.resume();
  const finish = (job, error = null) => done.get(job)(error, `result ${job}`);
  return { scheduler, log, finish };
}

describe('the block scheduler with added jobs', () => {
  test('delivers in the order added, starts at most `threads`, and ends after end()', () => {
    const { scheduler, log, finish } = manual();
    for (const job of ['a', 'b', 'c']) scheduler.add(job);
    assert.deepStrictEqual(log.started, ['a', 'b']);
    assert.strictEqual(scheduler.busy, 3);
    finish('b');
    assert.deepStrictEqual(log.delivered, []);
    assert.deepStrictEqual(log.started, ['a', 'b', 'c']);
    finish('a');
    assert.deepStrictEqual(log.delivered, ['result a', 'result b']);
    finish('c');
    assert.deepStrictEqual(log.ended, []);
    scheduler.end();
    assert.deepStrictEqual(log.ended, [{ error: null, job: null }]);
  });

  test('counts each job\'s memory until it is delivered; one job always fits', () => {
    const { scheduler, finish } = manual({ memoryLimit: 100 });
    assert.ok(scheduler.fits(500));
    scheduler.add('a', 60);
    assert.strictEqual(scheduler.memoryInUse, 60);
    assert.ok(scheduler.fits(40));
    assert.ok(!scheduler.fits(41));
    finish('a');
    assert.strictEqual(scheduler.memoryInUse, 0);
    assert.ok(scheduler.fits(500));
  });

  test('after a failure, the later jobs are stopped and taken back in order', () => {
    const { scheduler, log, finish } = manual({ keepJobs: true, threads: 3 });
    for (const job of ['a', 'b', 'c', 'd']) scheduler.add(job, 10);
    const failure = new Error('bad block');
    finish('b', failure);
    // 'c' was running and is stopped; 'd' never starts.
    assert.deepStrictEqual(log.cancelled, ['c']);
    assert.deepStrictEqual(log.started, ['a', 'b', 'c']);
    finish('a');
    assert.deepStrictEqual(log.delivered, ['result a']);
    assert.deepStrictEqual(log.ended, [{ error: failure, job: 'b' }]);
    assert.deepStrictEqual(scheduler.takeBack(), ['c', 'd']);
    assert.strictEqual(scheduler.memoryInUse, 0);
    assert.strictEqual(scheduler.size, 0);
    // A stopped job that reports late counts for nothing.
    finish('c');
    assert.deepStrictEqual(log.delivered, ['result a']);
  });

  test('without keepJobs, the jobs after a failure are cancelled and dropped', () => {
    const { scheduler, log, finish } = manual();
    for (const job of ['a', 'b', 'c']) scheduler.add(job);
    finish('a', new Error('bad block'));
    assert.deepStrictEqual(log.cancelled, ['b']);
    assert.deepStrictEqual(log.ended.map((end) => end.job), ['a']);
    assert.deepStrictEqual(scheduler.takeBack(), ['c']);
  });
});
