// Every parallel path of the block layer on one input, against decoding with one thread: the
// one-shot calls, createUnxz, XzDecompressionStream, open() with read() and createReadStream(),
// and the command line from a file and from a pipe. Each must give the data, the error code and
// message, and the bytes before the error that one thread gives. Threaded compression through
// the one-shot calls, createXz and the command line, each against xz's bytes. Used by the block
// fuzzing in `npm test` and by `npm run fuzz:js`.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const kelvarin = require('..');
const promises = require('../lib/promises');
const { chunksOf, pipeThrough } = require('../test/helpers/streams');

const BIN = path.join(__dirname, '..', 'bin', 'kelvarin.js');
const WRITE_SIZE = 16384;
const THREADS = 4;

// Every path that the comparisons run, by the label that their findings ([path, what]) name it
// with: decoding, each against one thread (and one thread against xz), threaded compression,
// each against xz, and the child process of a round (scripts/fuzz-js.js), whose death inside a
// case is a finding too. The suite's round has a test for each label here.
const PATHS = Object.freeze({
  unxzSync: 'unxzSync against xz -dc',
  unxz: `unxz threads ${THREADS}`,
  promisesUnxz: `promises.unxz threads ${THREADS}`,
  promisesUnxzLimited: 'promises.unxz threads 2, maxOutputLength',
  createUnxzOne: 'createUnxz threads 1',
  createUnxz: `createUnxz threads ${THREADS}`,
  webStream: `XzDecompressionStream threads ${THREADS}`,
  openRead: `open().read threads ${THREADS}`,
  openStream: `open().createReadStream threads ${THREADS}`,
  cliFile: `kelvarin -dc -T${THREADS} file`,
  cliPipe: `kelvarin -dc -T${THREADS} pipe`,
  xzThreads: 'xz -T',
  xzSync: 'xzSync threads',
  promisesXz: 'promises.xz threads',
  createXz: 'createXz threads',
  cliEncode: 'kelvarin -T file',
  process: 'process',
});

// An outcome that two can be compared by: the data (or the bytes given before the error), and
// the error's code and message.
function outcome(error, output) {
  const result = { length: output === null ? null : output.length, output };
  if (error) {
    result.code = error.code;
    result.message = error.message;
  }
  return result;
}

async function settled(promise) {
  try {
    return outcome(null, await promise);
  } catch (error) {
    return outcome(error, null);
  }
}

function unxzCallback(file, options) {
  return new Promise((resolve) => {
    kelvarin.unxz(file, options, (error, output) => resolve(outcome(error, error ? null : output)));
  });
}

// createUnxz fed in writes of WRITE_SIZE: what came out, and the error.
function streamed(file, options) {
  return new Promise((resolve) => {
    const chunks = [];
    const stream = kelvarin.createUnxz(options);
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('error', (error) => resolve(outcome(error, Buffer.concat(chunks))));
    stream.on('end', () => resolve(outcome(null, Buffer.concat(chunks))));
    for (let i = 0; i < file.length; i += WRITE_SIZE) stream.write(file.subarray(i, i + WRITE_SIZE));
    stream.end();
  });
}

async function webStreamed(file, options) {
  const chunks = [];
  try {
    const source = new ReadableStream({
      start(controller) {
        for (let i = 0; i < file.length; i += WRITE_SIZE) controller.enqueue(file.subarray(i, i + WRITE_SIZE));
        controller.close();
      },
    });
    const reader = source.pipeThrough(new kelvarin.XzDecompressionStream(options)).getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(Buffer.from(value));
    }
    return outcome(null, Buffer.concat(chunks));
  } catch (error) {
    return outcome(error, Buffer.concat(chunks));
  }
}

// Sizes above this are read in parts: the Buffer limit differs between Node releases (4 GiB on
// Node 20, 2^53 - 1 from Node 22), and a forged index may claim terabytes.
const kWholeReadMax = 2 ** 31;

// open() and one read() of everything.
async function openRead(name, options) {
  let file;
  try {
    file = await kelvarin.open(name, options);
  } catch (error) {
    return outcome(error, null);
  }
  try {
    // A file whose index claims more than a Buffer can be made of here is read in parts, as a
    // caller would read it; its verdict is then the one to compare.
    if (file.size > kWholeReadMax) {
      const part = Buffer.alloc(1 << 20);
      for (let position = 0; position < file.size; position += part.length) {
        await file.read(part, 0, part.length, position);
      }
      return outcome(null, Buffer.alloc(0));
    }
    const buffer = Buffer.alloc(file.size);
    const { bytesRead } = await file.read(buffer, 0, file.size, 0);
    return outcome(null, buffer.subarray(0, bytesRead));
  } catch (error) {
    return outcome(error, null);
  } finally {
    await file.close();
  }
}

async function openStream(name, options) {
  let file;
  try {
    file = await kelvarin.open(name, options);
  } catch (error) {
    return outcome(error, Buffer.alloc(0));
  }
  const chunks = [];
  try {
    const stream = file.createReadStream();
    stream.on('data', (chunk) => chunks.push(chunk));
    await once(stream, 'end');
    return outcome(null, Buffer.concat(chunks));
  } catch (error) {
    return outcome(error, Buffer.concat(chunks));
  } finally {
    await file.close();
  }
}

// The command line as a child process: status, standard output, standard error with the file
// name as the pipe's.
function commandLine(args, { input = null, name = null } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [BIN, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.stdin.on('error', () => {});
    if (input !== null) child.stdin.end(input);
    else child.stdin.end();
    child.on('error', reject);
    child.on('close', (status, signal) => {
      let stderr = Buffer.concat(err).toString();
      if (name !== null) stderr = stderr.split(name).join('(stdin)');
      resolve({ status, signal, output: Buffer.concat(out), stderr });
    });
  });
}

// What differs between an outcome and the reference, or null: data, code, message, and for
// paths that give out bytes before an error, those bytes: all of the reference's (`bytes`
// 'all'), or some first part of them ('part'), for the paths that give out whole blocks only
// (open()'s streams) or drop what is still queued when the error comes (the Web Streams).
function difference(got, want, bytes) {
  const parts = [];
  if (got.code !== want.code) parts.push(`code ${got.code} (want ${want.code})`);
  else if (got.message !== want.message) parts.push(`message "${got.message}" (want "${want.message}")`);
  const a = got.output;
  const b = want.output;
  if (want.code === undefined || bytes !== 'none') {
    const same = want.code !== undefined && bytes === 'part'
      ? a !== null && b !== null && a.length <= b.length && a.equals(b.subarray(0, a.length))
      : (a === null) === (b === null) && (a === null || a.equals(b));
    if (!same) {
      const what = want.code === undefined ? 'data' : 'bytes before the error';
      parts.push(`${what}: ${a === null ? 'none' : a.length} (want ${bytes === 'part' && want.code !== undefined ? 'at most ' : ''}${b === null ? 'none' : b.length})`);
    }
  }
  return parts.length === 0 ? null : parts.join(', ');
}

// Runs `file` through every path and returns the list of differences, as [path, what]. With
// `cli`, the command line too; `dir` is where the file is written for open() and the command
// line.
async function compare(file, { dir, cli = true }) {
  const threads = THREADS;
  const name = path.join(dir, 'input.xz');
  fs.writeFileSync(name, file);
  const found = [];
  const check = (label, got, want, bytes) => {
    const what = difference(got, want, bytes);
    if (what !== null) found.push([label, what]);
  };

  let one;
  try {
    one = outcome(null, kelvarin.unxzSync(file));
  } catch (error) {
    one = outcome(error, null);
  }
  // One thread must in turn give what xz gives: the same data, or a refusal. xz's exit status
  // 2 is a warning (a check it cannot verify), with the data given out.
  const xz = spawnSync('xz', ['-dc'], { input: file, maxBuffer: 1 << 30 });
  const decoded = xz.status === 0 || xz.status === 2;
  if (decoded !== (one.code === undefined) || (decoded && !xz.stdout.equals(one.output))) {
    found.push([PATHS.unxzSync, `xz exit ${xz.status}, ${xz.stdout.length} bytes; ours ${one.code ?? `${one.length} bytes`}`]);
  }
  const options = { threads };
  check(PATHS.unxz, await unxzCallback(file, options), one, 'none');
  check(PATHS.promisesUnxz, await settled(promises.unxz(file, options)), one, 'none');

  // An output limit below what the data holds, and one thread and two against it.
  const limited = { maxOutputLength: 500000 };
  let oneLimited;
  try {
    oneLimited = outcome(null, kelvarin.unxzSync(file, limited));
  } catch (error) {
    oneLimited = outcome(error, null);
  }
  check(PATHS.promisesUnxzLimited, await settled(promises.unxz(file, { ...limited, threads: 2 })), oneLimited, 'none');

  // The streams: one thread's bytes before the error are the reference for the others.
  const stream1 = await streamed(file, { threads: 1 });
  // The one-shot calls refuse up front what an index says is over the output limit, where a
  // stream finds out as it decodes; otherwise one thread answers alike in both forms.
  if (one.code !== 'ERR_BUFFER_TOO_LARGE') check(PATHS.createUnxzOne, stream1, one, 'none');
  check(PATHS.createUnxz, await streamed(file, options), stream1, 'all');
  check(PATHS.webStream, await webStreamed(file, options), stream1, 'part');
  // What one Buffer cannot hold, one thread refuses up front; open() reads it in parts and
  // meets the verdict that the stream meets.
  check(PATHS.openRead, await openRead(name, options),
    one.code === 'ERR_BUFFER_TOO_LARGE' ? { ...stream1, output: null } : one, 'none');
  check(PATHS.openStream, await openStream(name, options), stream1, 'part');

  if (cli) {
    const cli1 = await commandLine(['-dc', '-T1', name], { name });
    for (const [label, run] of [
      [PATHS.cliFile, () => commandLine(['-dc', `-T${threads}`, name], { name })],
      [PATHS.cliPipe, () => commandLine(['-dc', `-T${threads}`], { input: file })],
    ]) {
      const got = await run();
      const parts = [];
      if (got.status !== cli1.status || got.signal !== cli1.signal) parts.push(`status ${got.status}/${got.signal} (want ${cli1.status})`);
      if (got.stderr !== cli1.stderr) parts.push(`stderr ${JSON.stringify(got.stderr)} (want ${JSON.stringify(cli1.stderr)})`);
      if (!got.output.equals(cli1.output)) parts.push(`stdout ${got.output.length} bytes (want ${cli1.output.length})`);
      if (parts.length > 0) found.push([label, parts.join(', ')]);
    }
  }
  return { one, found };
}

// The xz arguments of threaded compression with `settings` ({ threads, preset, check,
// blockSize, filters }), which the API takes as they are.
function xzArgs({ threads, preset, check, blockSize, filters }) {
  return [`-T${threads}`, ...filters.map((name) => `--${name}`),
    filters.length > 0 ? `--lzma2=preset=${preset}` : `-${preset}`, `--check=${check}`,
    `--block-size=${blockSize}`];
}

// createXz fed `data` in writes of `writeSize` bytes, in stream.pipeline.
function compressStreamed(data, options, writeSize) {
  return pipeThrough(kelvarin.createXz(options), chunksOf(data, writeSize));
}

// Threaded compression of `data` with `settings` (as xzArgs takes, and `writeSize` for the
// stream) through xzSync, xz(), createXz and, with `cli`, the command line from a file, each
// against `xz` with the same settings. Returns xz's output and the differences, as [path,
// what]. `dir` is where the file is written.
async function compareEncoding(data, settings, { dir, cli = true }) {
  const args = xzArgs(settings);
  const run = spawnSync('xz', [...args, '-c'], { input: data, maxBuffer: 1 << 30 });
  if (run.status !== 0) return { want: null, found: [[PATHS.xzThreads, `exit ${run.status}: ${run.stderr}`]] };
  const want = run.stdout;
  const found = [];
  const check = async (label, make) => {
    let got;
    try {
      got = await make();
    } catch (error) {
      found.push([label, `${error.code ?? error.name}: ${error.message}`]);
      return;
    }
    if (!got.equals(want)) found.push([label, `${got.length} bytes (want xz's ${want.length})`]);
  };
  const { threads, preset, check: integrity, blockSize, filters } = settings;
  const options = { threads, preset, check: integrity, blockSize, filters };
  await check(PATHS.xzSync, () => kelvarin.xzSync(data, options));
  await check(PATHS.promisesXz, () => promises.xz(data, options));
  await check(PATHS.createXz, () => compressStreamed(data, options, settings.writeSize));
  if (cli) {
    const name = path.join(dir, 'input');
    fs.writeFileSync(name, data);
    await check(PATHS.cliEncode, async () => {
      const got = await commandLine([...args, '-c', name]);
      if (got.status !== 0) throw new Error(`exit ${got.status}: ${got.stderr}`);
      return got.output;
    });
  }
  return { want, found };
}

module.exports = { PATHS, compare, compareEncoding, commandLine, outcome };
