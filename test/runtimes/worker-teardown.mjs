// Workers terminated while kelvarin codes for them on the worker pool. Each case starts a few
// workers that begin a large asynchronous run, terminates each of them as soon as it says that
// its run is in flight, and then has this thread code on: a host that frees a worker's memory
// while the pool still codes in it ends the whole process here. It prints a line for each case
// and exits with status 1 on the first failure. Any runtime that loads Node-API modules runs it
// as a script (`node`, `bun`, `deno run --allow-all`); the smoke suite and
// test/lifetime-environments.test.js run it in a child process, since a crash is what it tests.
// They set MALLOC_MMAP_THRESHOLD_ so that glibc maps every large block on its own and unmaps it
// when it is freed: the pool touching a freed Buffer then faults at once, where memory reused
// within the heap would let the damage go unseen.
//
// The same file is the workers' script: a worker_threads worker gets its case in workerData, a
// Web Worker in its first message.
import assert from 'node:assert/strict';
import { Readable, Writable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { isMainThread, parentPort, workerData, Worker as ThreadWorker } from 'node:worker_threads';
import * as kelvarin from '../../lib/index.mjs';
import promises from '../../lib/promises.js';

// A run of this size at preset 6 lasts long enough for its worker to be gone well before the
// pool is done with it.
const size = 8 << 20;
const workersPerCase = 4;

function input() {
  const data = Buffer.alloc(size, 0x61);
  for (let i = 0; i < size; i += 97) data[i] = i & 0xff;
  return data;
}

// What a worker starts; each calls started() once its run is queued on the pool.
const runs = {
  'xz() of 8 MiB': (started) => {
    kelvarin.xz(input(), { preset: 6 }, () => {});
    started();
  },
  'createXz() piped': (started) => {
    const sink = new Writable({ write: (chunk, encoding, callback) => callback() });
    pipeline(Readable.from([input()]), kelvarin.createXz({ preset: 6 }), sink).catch(() => {});
    // The pipeline writes its first chunk to the encoder in a later tick, and the encoder
    // queues its first step as it takes that chunk in.
    setImmediate(started);
  },
};

// Whether this file runs as a worker's script. Deno's Web Workers say they are main threads, and
// Bun's drop the query of their URL, so a Web Worker is told its case in a message instead.
const inWebWorker = typeof WorkerGlobalScope === 'function' && globalThis instanceof WorkerGlobalScope;
if (workerData?.run !== undefined) {
  runs[workerData.run](() => parentPort.postMessage('started'));
} else if (inWebWorker || !isMainThread) {
  const begin = (event) => runs[event.data](() => globalThis.postMessage('started'));
  globalThis.addEventListener('message', begin, { once: true });
} else {
  await main();
}

// Starts `workersPerCase` workers of one kind with `spawn(run)` and terminates each once its run
// is in flight; resolves when every terminate() has returned.
function terminateMidRun(spawn, run) {
  return Promise.all(
    Array.from({ length: workersPerCase }, () => new Promise((resolve, reject) => {
      const { end, onMessage, onError } = spawn(run);
      onMessage((message) => {
        if (message === 'started') end().then(resolve, reject);
      });
      onError(reject);
    })),
  );
}

function threadWorker(run) {
  const worker = new ThreadWorker(new URL(import.meta.url), { workerData: { run } });
  return {
    end: () => worker.terminate(),
    onMessage: (listener) => worker.on('message', listener),
    onError: (listener) => worker.on('error', listener),
  };
}

function webWorker(run) {
  const worker = new globalThis.Worker(new URL(import.meta.url), { type: 'module' });
  worker.postMessage(run);
  return {
    // A Web Worker's terminate() returns nothing and it tells no one when it is gone.
    end: async () => worker.terminate(),
    onMessage: (listener) => worker.addEventListener('message', (event) => listener(event.data)),
    onError: (listener) => worker.addEventListener('error', (event) => listener(event.error ?? event)),
  };
}

async function main() {
  const kinds = [
    ['node:worker_threads', threadWorker, true],
    ['Web Worker', webWorker, typeof globalThis.Worker === 'function'],
  ];
  const data = input();
  let count = 0;
  for (const [kind, spawn, available] of kinds) {
    for (const run of Object.keys(runs)) {
      const name = `${kind}: ${workersPerCase} workers terminated during ${run}`;
      if (!available) {
        console.log(`skip - ${name}: this runtime has no ${kind}`);
        continue;
      }
      try {
        await terminateMidRun(spawn, run);
        // This thread codes as much again on the pool, while the pool may still be coding for
        // the workers that are gone; the process must still be here, and right, afterwards.
        const packed = await promises.xz(data, { preset: 6 });
        assert.ok((await promises.unxz(packed)).equals(data));
        console.log(`ok - ${name}`);
        count++;
      } catch (error) {
        console.log(`not ok - ${name}`);
        console.log(error);
        process.exit(1);
      }
    }
  }
  console.log(`teardown: all ${count} cases passed`);
}
