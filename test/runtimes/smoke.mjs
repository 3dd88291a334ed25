// The public API, briefly, as any runtime that loads Node-API modules runs it: one-shot calls,
// promises and streams with threads, open(), Web Streams and the errors. CI runs it under Bun
// and Deno with the module that Node's build made (`bun test/runtimes/smoke.mjs`,
// `deno run -A test/runtimes/smoke.mjs`), and each prebuilt module under its platform's own
// runtime (scripts/run-prebuilt.js); test/runtimes.test.js runs it under Node. Paths come from
// fileURLToPath, which gives Windows paths on Windows where a URL's pathname does not. It prints a
// line for each check and exits with status 1 on the first failure.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import * as kelvarin from '../../lib/index.mjs';
import promises from '../../lib/promises.js';

const { constants } = kelvarin;
const data = Buffer.from(
  Array.from({ length: 40000 }, (_, i) => `line ${i} of the smoke test, ${i % 7} ${i % 13}\n`).join(''),
);
const blockSize = 256 * 1024;

async function collect(readable) {
  const chunks = [];
  for await (const chunk of readable) chunks.push(chunk);
  return Buffer.concat(chunks);
}

function failsWith(fn, expected) {
  return Promise.resolve().then(fn).then(
    () => assert.fail(`expected ${JSON.stringify(expected)}`),
    (error) => {
      for (const [key, value] of Object.entries(expected)) assert.equal(error[key], value, key);
    },
  );
}

const checks = {
  'the module loads and reports its liblzma': () => {
    assert.match(kelvarin.versionString(), /^\d+\.\d+\.\d+/);
    assert.equal(kelvarin.isXZ(kelvarin.xzSync('')), true);
  },

  'one-shot, synchronous and with a callback': async () => {
    const packed = kelvarin.xzSync(data, { preset: 1, check: 'sha256', filters: ['x86'] });
    assert.ok(kelvarin.unxzSync(packed).equals(data));
    const again = await new Promise((resolve, reject) => {
      kelvarin.unxz(packed, (error, result) => (error ? reject(error) : resolve(result)));
    });
    assert.ok(again.equals(data));
  },

  'promises with threads, in blocks': async () => {
    const packed = await promises.xz(data, { threads: 4, blockSize, preset: 0 });
    assert.ok(kelvarin.listStreams(packed).streams[0].blockCount > 1);
    assert.ok((await promises.unxz(packed, { threads: 4 })).equals(data));
  },

  'streams with threads, piped': async () => {
    const packed = await collect(Readable.from([data]).pipe(kelvarin.createXz({ threads: 2, blockSize })));
    const decoder = kelvarin.createUnxz({ threads: 4 });
    const out = collect(decoder);
    await pipeline(Readable.from([packed.subarray(0, 1000), packed.subarray(1000)]), decoder);
    assert.ok((await out).equals(data));
  },

  'open() reads a range and streams one': async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-smoke-'));
    try {
      const file = path.join(dir, 'blocks.xz');
      fs.writeFileSync(file, kelvarin.xzSync(data, { blockSize, preset: 0 }));
      const xzFile = await kelvarin.open(file, { threads: 2 });
      assert.equal(xzFile.size, data.length);
      const buffer = Buffer.alloc(5000);
      const { bytesRead } = await xzFile.read(buffer, 0, 5000, 600000);
      assert.equal(bytesRead, 5000);
      assert.ok(buffer.equals(data.subarray(600000, 605000)));
      const range = await collect(xzFile.createReadStream({ start: 100, end: 400099 }));
      assert.ok(range.equals(data.subarray(100, 400100)));
      await xzFile.close();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  },

  'Web Streams both ways': async () => {
    const round = new Blob([data])
      .stream()
      .pipeThrough(new kelvarin.XzCompressionStream({ preset: 0 }))
      .pipeThrough(new kelvarin.XzDecompressionStream());
    assert.ok(Buffer.from(await new Response(round).arrayBuffer()).equals(data));
  },

  'errors have their codes': async () => {
    const packed = kelvarin.xzSync(data, { preset: 0 });
    const corrupt = Buffer.from(packed);
    corrupt[100] ^= 0xff;
    await failsWith(() => promises.unxz(corrupt), { code: 'LZMA_DATA_ERROR', errno: constants.LZMA_DATA_ERROR });
    await failsWith(() => kelvarin.unxzSync(packed.subarray(0, 500)), { code: 'LZMA_BUF_ERROR' });
    await failsWith(() => kelvarin.unxzSync('garbage!'), { code: 'LZMA_FORMAT_ERROR' });
    await failsWith(() => kelvarin.xzSync('x', { preset: 10 }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
    const aborted = AbortSignal.abort();
    await failsWith(() => promises.xz(data, { signal: aborted }), { name: 'AbortError' });
    const prefix = kelvarin.unxzSync(packed.subarray(0, 500), { finishFlush: constants.LZMA_SYNC_FLUSH });
    assert.ok(prefix.length > 0 && prefix.equals(data.subarray(0, prefix.length)));
    const stream = kelvarin.createUnxz();
    stream.end(corrupt);
    await failsWith(() => collect(stream), { code: 'LZMA_DATA_ERROR' });
  },

  'a worker thread loads the module too': async () => {
    const entry = fileURLToPath(new URL('../../lib/index.js', import.meta.url));
    const worker = new Worker(
      `const k = require(${JSON.stringify(entry)});
       const { parentPort } = require('node:worker_threads');
       parentPort.postMessage(k.unxzSync(k.xzSync('from a worker')).toString());`,
      { eval: true },
    );
    const message = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.equal(message, 'from a worker');
    await worker.terminate();
  },

  'workers terminated while they code leave the process running': () => {
    const script = fileURLToPath(new URL('./worker-teardown.mjs', import.meta.url));
    // This same runtime runs the cases in a child, where a crash is seen as such; Deno runs a
    // script with `run` and its permissions, Node and Bun take the path alone.
    const args = typeof Deno === 'object' ? ['run', '--allow-all', script] : [script];
    const r = spawnSync(process.execPath, args, {
      encoding: 'utf8',
      env: { ...process.env, MALLOC_MMAP_THRESHOLD_: String(128 * 1024) },
    });
    assert.equal(r.signal, null, `killed by ${r.signal}\n${r.stdout}${r.stderr}`);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /^teardown: all \d+ cases passed$/m);
  },
};

let failed = false;
for (const [name, check] of Object.entries(checks)) {
  try {
    await check();
    console.log(`ok - ${name}`);
  } catch (error) {
    console.log(`not ok - ${name}`);
    console.log(error);
    failed = true;
    break;
  }
}
if (failed) process.exit(1);
console.log(`smoke: all ${Object.keys(checks).length} checks passed`);
