// Object lifetimes across environments: the main thread and workers coding at once, and worker
// threads torn down while a run is in flight, under Node and under the other runtimes that load
// Node-API modules. Each case runs in a child process, apart from the garbage collection cases
// of lifetime.test.js, so that the two groups run side by side.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnAsync } = require('./helpers/child');
const { haveCommand } = require('./helpers/cli');
const { runNodeAsync, outputOf: ok } = require('./helpers/native');

const T = { timeout: 240000 };

// Deterministic data for the child scripts and their workers (which have require too).
const DATA = `const data = require(${JSON.stringify(require.resolve('./helpers/samples'))}).noisyText;`;

// Each case is a child process of its own, so the cases run side by side.
describe('environments', { concurrency: true }, () => {
  test('the main thread and 8 workers code different data at once, byte for byte', T, async () => {
    const out = ok(await runNodeAsync(`
      ${DATA}
      const { Worker } = require('node:worker_threads');
      const crypto = require('node:crypto');
      const m = require(process.env.KELVARIN_BINDING);
      const body = ${JSON.stringify(`
        const { parentPort, workerData } = require('node:worker_threads');
        const m = require(process.env.KELVARIN_BINDING);
        const crypto = require('node:crypto');
        function run(s, input, done) {
          const out = Buffer.alloc(65536), chunks = [];
          let off = 0;
          const step = () => {
            const fin = off >= input.length;
            const n = fin ? 0 : Math.min(65536, input.length - off);
            const cb = (ret, inLeft, outLeft) => {
              off += n - inLeft;
              chunks.push(Buffer.from(out.subarray(0, 65536 - outLeft)));
              if (ret === 0) step(); else { s.close(); done(ret, Buffer.concat(chunks)); }
            };
            if (fin) s.code(3, null, 0, 0, out, 0, cb); else s.code(0, input, off, n, out, 0, cb);
          };
          step();
        }
      ` + DATA + `
        const input = data(workerData.size, workerData.seed);
        run(new m.LZMA(0, {check: 4, preset: 3, filters: [33], threads: 1}), input, (r1, xz) => {
          run(new m.LZMA(1, {check: 4, preset: 3, filters: [33]}), xz, (r2, back) => {
            const sha = crypto.createHash('sha256').update(xz).digest('hex');
            parentPort.postMessage({ r1, r2, same: back.equals(input), sha,
              ownClass: Object.getPrototypeOf(new m.LZMA(1, {check: 4, preset: 3, filters: [33]})) === m.LZMA.prototype });
          });
        });
      `)};
      const jobs = [];
      for (let i = 0; i < 8; i++) {
        const workerData = { size: (1 << 20) + i * 4099, seed: i + 1 };
        jobs.push(new Promise((resolve, reject) => {
          const w = new Worker(body, { eval: true, workerData });
          w.once('message', (msg) => resolve({ ...msg, workerData }));
          w.once('error', reject);
        }));
      }
      // The main thread works at the same time, synchronously.
      const mainInput = data(1 << 20, 99);
      const e = new m.LZMA(0, {check: 4, preset: 3, filters: [33], threads: 1});
      const mainOut = Buffer.alloc(2 << 20);
      const r = e.codeSync(3, mainInput, 0, mainInput.length, mainOut, 0);
      Promise.all(jobs).then((results) => {
        // Every worker's output equals what this thread makes of the same data.
        const checks = results.map(({ r1, r2, same, sha, ownClass, workerData }) => {
          const input = data(workerData.size, workerData.seed);
          const s = new m.LZMA(0, {check: 4, preset: 3, filters: [33], threads: 1});
          const out = Buffer.alloc(input.length * 2 + 65536);
          const rr = s.codeSync(3, input, 0, input.length, out, 0);
          const expected = crypto.createHash('sha256').update(out.subarray(0, out.length - rr[2])).digest('hex');
          return r1 === 1 && r2 === 1 && same && ownClass && sha === expected;
        });
        // The workers' environments are gone; this one's class still works.
        const again = new m.LZMA(0, {check: 4, preset: 1, filters: [33], threads: 1});
        const fin = again.codeSync(3, null, 0, 0, Buffer.alloc(128), 0);
        process.stdout.write(JSON.stringify({ main: r[0], checks, after: fin[0] }));
      });
    `));
    assert.deepEqual(JSON.parse(out), { main: 1, checks: Array(8).fill(true), after: 1 });
  });

  // The runs of all the workers share the process's thread pool and keep it busy after their
  // workers are gone; a pool of eight runs as many at once as there are lanes, with the rest
  // still waiting in its queue when their workers end.
  test('200 workers terminated while a large run is in flight', T, async () => {
    const out = ok(await runNodeAsync(`
      const { Worker } = require('node:worker_threads');
      const body = ${JSON.stringify(`
        const { parentPort } = require('node:worker_threads');
        const m = require(process.env.KELVARIN_BINDING);
        const size = 8 << 20;
        const input = Buffer.alloc(size, 0x61);
        for (let i = 0; i < size; i += 97) input[i] = i & 0xff;
        const out = Buffer.alloc(size);
        const s = new m.LZMA(0, {check: 4, preset: 6, filters: [33], threads: 1});
        s.code(m.LZMA_FINISH, input, 0, size, out, 0, () => parentPort.postMessage('done'));
        // Some streams are also closed or dropped mid-run.
        if (Math.random() < 0.3) s.close();
        parentPort.postMessage('started');
      `)};
      let finished = 0;
      const total = 200;
      const parallel = 8;
      function one() {
        return new Promise((resolve, reject) => {
          const w = new Worker(body, { eval: true });
          w.on('message', (msg) => { if (msg === 'started') w.terminate(); });
          w.on('error', reject);
          w.on('exit', () => resolve());
        });
      }
      async function lane() { while (finished < total) { finished++; await one(); } }
      Promise.all(Array.from({ length: parallel }, lane)).then(() => process.stdout.write(String(finished)));
    `, { env: { UV_THREADPOOL_SIZE: '8' }, timeout: T.timeout }));
    assert.equal(out, '200');
  });
});

// test/runtimes/worker-teardown.mjs terminates workers of each kind the runtime has while their
// runs are in flight, then codes on in the same process. Deno and Bun run it when they are
// installed: KELVARIN_DENO and KELVARIN_BUN name their binaries, else PATH is searched.
describe('workers terminated mid-run, under each runtime', { concurrency: true }, () => {
  const script = path.join(__dirname, 'runtimes', 'worker-teardown.mjs');
  const runtimes = [
    { name: 'Node', command: process.execPath, args: [] },
    {
      name: 'Deno',
      command: process.env.KELVARIN_DENO || 'deno',
      args: ['run', '--allow-all'],
      variable: 'KELVARIN_DENO',
    },
    { name: 'Bun', command: process.env.KELVARIN_BUN || 'bun', args: [], variable: 'KELVARIN_BUN' },
  ];
  for (const { name, command, args, variable } of runtimes) {
    let skip = false;
    if (variable !== undefined && !haveCommand(command)) {
      skip = `${name} is not installed (put it on PATH or name it in ${variable})`;
    } else if (variable !== undefined && process.env.KELVARIN_SANITIZE) {
      skip = `${name} does not load the sanitizer build`;
    }
    test(`${name}: the process outlives its workers' runs`, { ...T, skip }, async () => {
      const r = await spawnAsync(command, [...args, script], {
        encoding: 'utf8',
        timeout: T.timeout,
        // Large blocks are mapped on their own, so that touching a freed one faults (see the
        // script).
        env: { ...process.env, MALLOC_MMAP_THRESHOLD_: String(128 * 1024), DENO_NO_UPDATE_CHECK: '1' },
      });
      assert.equal(r.error, undefined);
      assert.equal(r.signal, null, `killed by ${r.signal}\n${r.stdout}${r.stderr}`);
      assert.equal(r.status, 0, r.stdout + r.stderr);
      assert.match(r.stdout, /^teardown: all \d+ cases passed$/m);
      assert.doesNotMatch(r.stdout + r.stderr, /not ok|Sanitizer|runtime error/);
    });
  }
});
