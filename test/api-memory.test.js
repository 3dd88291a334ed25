// Deterministic memory: ten thousand preset-6 compressions in a row, with no gc(), keep the
// resident set flat, because each call frees liblzma's state when it ends. Each run is a child
// process, so that its figures are its own.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');

const entry = path.join(__dirname, '..');
const kRuns = 10000;
// A flat run grows by under 10 MiB here (heap and allocator warm-up). A run that kept each
// call's closures alive grew by about 40 MiB, and one that kept liblzma's state (about 90 MiB
// per preset-6 encoder) until the collector ran would grow far more.
const kGrowthBound = 24 * 1024 * 1024;
// Runs before the first figure. They take the resident set past the steps that the runtime and
// the allocator take once; Node 24 can still take one of those after a few hundred runs.
const kWarmUp = 2000;

// The child warms up, then reports its resident set before and after the runs.
function childSource(form) {
  const run =
    form === 'sync'
      ? `(count, done) => {
          for (let i = 0; i < count; i++) kelvarin.xzSync(input, { preset: 6 });
          done();
        }`
      : `(count, done) => {
          let left = count;
          const next = (error) => {
            if (error) throw error;
            if (left-- === 0) done();
            else kelvarin.xz(input, { preset: 6 }, next);
          };
          next();
        }`;
  return `
    const kelvarin = require(${JSON.stringify(entry)});
    const input = Buffer.from('a buffer to compress, again and again. '.repeat(30));
    const run = ${run};
    run(${kWarmUp}, () => {
      const before = process.memoryUsage.rss();
      run(${kRuns}, () => {
        console.log(JSON.stringify({ before, after: process.memoryUsage.rss() }));
      });
    });
  `;
}

// Under the sanitizers freed memory waits in quarantine and every allocation is slower, so the
// resident set says nothing there; the sanitizer run looks for memory errors elsewhere.
const skip = process.env.KELVARIN_SANITIZE ? 'resident memory is not meaningful under the sanitizers' : false;

// Each child's resident set is its own, so the two runs go side by side.
describe('memory', { timeout: 240000, skip, concurrency: true }, () => {
  for (const form of ['sync', 'async']) {
    test(`${kRuns} ${form} compressions keep the resident set flat`, async () => {
      const stdout = await new Promise((resolve, reject) => {
        execFile(process.execPath, ['-e', childSource(form)], (error, out) =>
          error ? reject(error) : resolve(out),
        );
      });
      const { before, after } = JSON.parse(stdout);
      const growth = after - before;
      const shown = `${(before / 2 ** 20).toFixed(1)} -> ${(after / 2 ** 20).toFixed(1)} MiB`;
      assert.ok(growth < kGrowthBound, `resident set ${shown}`);
      console.log(`${form}: resident set ${shown}`);
    });
  }
});
