// `npm run bench [-- --quick] [-- --rounds N]`: every coding path of kelvarin against liblzma
// driven from C, on the same data in the same run, rounds interleaved (C, ours, C, ours, ...).
// Prints the table and writes JSON, a markdown table and an SVG chart under bench/results/.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const { buildCorpus, xzFile, MiB } = require('./corpus');
const { buildDriver, Driver, compilerVersion } = require('./c-driver');
const native = require('./native-paths');
const { summary } = require('./stats');
const report = require('./report');
const { renderChart } = require('./chart');

const KiB = 1024;
const WINDOWS = [16 * KiB, 64 * KiB, 256 * KiB, 1 * MiB];
const repoRoot = path.join(__dirname, '..');
const hasApi = fs.existsSync(path.join(repoRoot, 'lib', 'index.js'));
const cliFile = path.join(repoRoot, 'bin', 'kelvarin.js');
// The streams' default chunk size, which their C rows use as the window. The input reaches the
// streams in 64 KiB pieces, as a file read stream delivers it.
const streamChunk = hasApi ? require('../lib/options').kDefaultChunk : 0;
const readChunk = 64 * KiB;
// The size of libuv's worker pool, for the C rows that run each step on a pool of threads.
const poolSize = Number(process.env.UV_THREADPOOL_SIZE) || 4;

function parseArgs(argv) {
  const quick = argv.includes('--quick');
  const roundsAt = argv.indexOf('--rounds');
  const rounds = roundsAt === -1 ? (quick ? 3 : 5) : Number(argv[roundsAt + 1]);
  if (!Number.isInteger(rounds) || rounds < 1) throw new Error('--rounds takes a positive integer');
  return { quick, rounds };
}

// Sizes of everything a run codes. Encoding at preset 6 runs at about 2 MB/s here, so the
// encoding rows use the first bytes of each part rather than all of it; the command-line rows,
// whole processes on 64 MiB, take at most three rounds.
function settingsFor(quick, rounds) {
  return quick
    ? { partSize: 2 * MiB, encodeBytes: { 1: 1 * MiB, 6: 256 * KiB }, indexCalls: 200, tinyCalls: 5000, cliRounds: rounds }
    : { partSize: 32 * MiB, encodeBytes: { 1: 8 * MiB, 6: 1 * MiB }, indexCalls: 500, tinyCalls: 20000, cliRounds: Math.min(rounds, 3) };
}

function log(text) {
  process.stderr.write(text + '\n');
}

// A file holding the first `length` bytes of `file`, for the C driver's encoding rows.
function prefixFile(file, length) {
  const out = `${file}.first${length}`;
  if (!fs.existsSync(out) || fs.statSync(out).size !== length) {
    fs.writeFileSync(out, fs.readFileSync(file).subarray(0, length));
  }
  return out;
}

function windowLabel(bytes) {
  if (bytes === 0) return 'whole';
  return bytes >= MiB ? `${bytes / MiB} MiB` : `${bytes / KiB} KiB`;
}

// The comparisons of the run. Each has one C measurement per round and the paths of ours that
// are timed right after it, each against that C figure.
function comparisons(corpus, settings, driver) {
  const runDriver = (...words) => driver.run(...words);
  const list = [];
  const api = hasApi ? require('./api-paths') : null;
  const parts = ['text', 'binary'];
  const inputs = {};
  const load = (key, file) => {
    inputs[key] ??= fs.readFileSync(file);
    return inputs[key];
  };

  for (const part of parts) {
    const file = corpus.compressed[part];
    const input = load(`${part}.xz`, file);
    const bytes = corpus.sizes[part];
    const group = `decode ${part}`;
    for (const window of WINDOWS) {
      const codeTarget =
        part === 'text' && window === 64 * KiB ? 0.95 : part === 'text' && window === MiB ? 0.99 : null;
      list.push({
        group,
        window,
        bytes,
        c: async () => (await runDriver('decode', file, window)).seconds,
        paths: [
          { path: 'codeSync', run: () => native.codeSyncLoop('decode', input, window), target: 0.99 },
          { path: 'code', run: () => native.codeLoop('decode', input, window), target: codeTarget },
          // Not ours: C itself with each step on a pool thread, the price of any asynchronous step.
          {
            path: 'C, pooled',
            note: `${poolSize} threads`,
            run: () => runDriver('decode-pool', file, window, poolSize),
            target: null,
          },
        ],
      });
    }
    if (api) {
      list.push({
        group,
        window: 0,
        bytes,
        c: async () => (await runDriver('decode', file, 0)).seconds,
        paths: [
          { path: 'unxzSync', run: () => api.oneShotSync('unxzSync', input), target: 0.97 },
          { path: 'unxz', run: () => api.oneShotAsync('unxz', input), target: 0.97 },
        ],
      });
      list.push({
        group,
        window: streamChunk,
        bytes,
        c: async () => (await runDriver('decode', file, streamChunk)).seconds,
        paths: [
          {
            path: 'createUnxz',
            note: 'default chunk size',
            run: () => api.piping('createUnxz', input, readChunk),
            target: 0.95,
          },
        ],
      });
    }
  }

  for (const preset of [1, 6]) {
    for (const part of parts) {
      const length = settings.encodeBytes[preset];
      const file = prefixFile(corpus.files[part], length);
      const input = load(`${part}.first${length}`, file);
      const group = `encode -${preset} ${part}`;
      for (const window of WINDOWS) {
        list.push({
          group,
          window,
          bytes: length,
          c: async () => (await runDriver('encode', file, window, preset, 1)).seconds,
          paths: [
            { path: 'codeSync', run: () => native.codeSyncLoop('encode', input, window, preset), target: null },
            { path: 'code', run: () => native.codeLoop('encode', input, window, preset), target: null },
            {
              path: 'C, pooled',
              note: `${poolSize} threads`,
              run: () => runDriver('encode-pool', file, window, preset, poolSize),
              target: null,
            },
          ],
        });
      }
      if (api) {
        list.push({
          group,
          window: 0,
          bytes: length,
          c: async () => (await runDriver('encode', file, 0, preset, 1)).seconds,
          paths: [
            { path: 'xzSync', run: () => api.oneShotSync('xzSync', input, { preset }), target: 0.99 },
            { path: 'xz', run: () => api.oneShotAsync('xz', input, { preset }), target: 0.99 },
          ],
        });
        list.push({
          group,
          window: streamChunk,
          bytes: length,
          c: async () => (await runDriver('encode', file, streamChunk, preset, 1)).seconds,
          paths: [
            {
              path: 'createXz',
              note: 'default chunk size',
              run: () => api.piping('createXz', input, readChunk, { preset }),
              target: 0.99,
            },
          ],
        });
      }
    }
  }

  // The multi-threaded encoder at preset 1, whose 3 MiB blocks give each thread work on a part
  // of 32 MiB (preset 6 makes blocks of 24 MiB, too few for four threads on this corpus).
  if (api) {
    for (const part of parts) {
      const file = corpus.files[part];
      const input = load(part, file);
      for (const threads of [2, 4]) {
        list.push({
          group: `encode -1 ${part}, threads`,
          window: 0,
          threads,
          bytes: corpus.sizes[part],
          c: async () => (await runDriver('encode', file, 0, 1, threads)).seconds,
          paths: [
            { path: `xzSync T${threads}`, run: () => api.oneShotSync('xzSync', input, { preset: 1, threads }), target: 0.97 },
            { path: `xz T${threads}`, run: () => api.oneShotAsync('xz', input, { preset: 1, threads }), target: 0.97 },
          ],
        });
      }
    }
  }

  const blocksFile = corpus.compressed.blocks;
  const blocks = load('blocks', blocksFile);
  list.push({
    group: 'file index, 4,096 blocks',
    window: 0,
    calls: settings.indexCalls,
    bytes: null,
    c: async () => (await runDriver('index', blocksFile, settings.indexCalls)).seconds,
    paths: [
      {
        path: 'parseFileIndex',
        run: () => Promise.resolve(native.parseFileIndexLoop(blocks, settings.indexCalls)),
        target: null,
      },
    ],
  });
  return list;
}

// Runs one comparison for all rounds and returns its rows.
async function runComparison(comparison, rounds) {
  const cSeconds = [];
  const ours = comparison.paths.map(() => []);
  for (let round = 0; round < rounds; round++) {
    cSeconds.push(await comparison.c());
    for (const [i, p] of comparison.paths.entries()) ours[i].push((await p.run()).seconds);
  }
  return comparison.paths.map((p, i) => {
    const rate = (s) => (comparison.bytes === null ? comparison.calls / s : comparison.bytes / s);
    return {
      group: comparison.group,
      path: p.path,
      note: p.note ?? null,
      window: comparison.window,
      threads: comparison.threads ?? 1,
      unit: comparison.bytes === null ? 'calls/s' : 'MB/s',
      bytes: comparison.bytes,
      c: summary(cSeconds.map(rate)),
      ours: summary(ours[i].map(rate)),
      ratio: summary(cSeconds.map((s, r) => s / ours[i][r])),
      cSeconds,
      oursSeconds: ours[i],
      target: p.target === null ? null : { atLeast: p.target },
    };
  });
}

// The per-call figure: code's round trip on tiny windows against a 1-iteration crypto.pbkdf2,
// in alternating rounds.
async function perCall(input, rounds, calls) {
  const code = [];
  const pbkdf2 = [];
  for (let round = 0; round < rounds; round++) {
    code.push(await native.tinyCodeRoundTrip(input, calls));
    pbkdf2.push(await native.pbkdf2RoundTrip(calls));
  }
  return {
    calls,
    window: 16,
    codeMicros: summary(code.map((s) => s * 1e6)),
    pbkdf2Micros: summary(pbkdf2.map((s) => s * 1e6)),
    ratio: summary(code.map((s, r) => s / pbkdf2[r])),
    target: { atMost: 1.2 },
  };
}

function probe(script, args) {
  const result = spawnSync(process.execPath, [path.join(__dirname, 'probes', script), ...args], {
    encoding: 'utf8',
    maxBuffer: 1 << 20,
  });
  if (result.status !== 0) throw new Error(`${script} failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// Whole processes: bin/kelvarin.js against xz, same preset and threads, on the whole corpus.
function commandLine(corpus, rounds) {
  if (!fs.existsSync(cliFile)) return { skipped: 'bin/kelvarin.js does not exist yet' };
  const file = corpus.files.all;
  const jobs = [
    { label: 'compress -1 -T1', args: ['-z', '-c', '-1', '-T1', file] },
    { label: 'decompress', args: ['-d', '-c', `${file}.cli.xz`] },
  ];
  xzFile(file, `${file}.cli.xz`, ['-1', '-T1', '-k']);
  const time = (command, args) => {
    const start = process.hrtime.bigint();
    const result = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr}`);
    return Number(process.hrtime.bigint() - start) / 1e9;
  };
  return {
    bytes: corpus.sizes.all,
    rows: jobs.map((job) => {
      const xz = [];
      const ours = [];
      for (let round = 0; round < rounds; round++) {
        xz.push(time('xz', job.args));
        ours.push(time(process.execPath, [cliFile, ...job.args]));
      }
      return {
        label: job.label,
        xzSeconds: summary(xz),
        oursSeconds: summary(ours),
        timeRatio: summary(ours.map((s, r) => s / xz[r])),
        target: { atMost: 1.05 },
      };
    }),
  };
}

async function machine(driver) {
  const cpus = os.cpus();
  const osRelease = fs.readFileSync('/etc/os-release', 'utf8');
  const pretty = /^PRETTY_NAME="?([^"\n]*)"?/m.exec(osRelease);
  return {
    cpu: cpus.length > 0 ? cpus[0].model.trim() : 'unknown',
    cores: cpus.length,
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
    os: pretty ? pretty[1] : os.type(),
    kernel: os.release(),
    node: process.version,
    liblzma: require('../lib/binding').versionString(),
    liblzmaC: (await driver.run('version')).liblzma,
    compiler: compilerVersion(),
    xz: execFileSync('xz', ['--version'], { encoding: 'utf8' }).split('\n')[0],
  };
}

async function main() {
  const { quick, rounds } = parseArgs(process.argv.slice(2));
  const settings = settingsFor(quick, rounds);
  const started = Date.now();
  buildDriver();
  const driver = new Driver();
  try {
    await runSuite(quick, rounds, settings, started, driver);
  } finally {
    driver.close();
  }
}

async function runSuite(quick, rounds, settings, started, driver) {
  const corpusDir = path.join(__dirname, '.work', quick ? 'corpus-quick' : 'corpus');
  log(`building the corpus in ${path.relative(repoRoot, corpusDir)} ...`);
  const corpus = buildCorpus(corpusDir, settings.partSize);
  for (const [name, sum] of Object.entries(corpus.sha256)) {
    log(`corpus ${name}: ${corpus.sizes[name]} bytes, sha256 ${sum}`);
  }
  if (!hasApi) log('lib/index.js is missing: the rows of the JavaScript API are skipped');

  const rows = [];
  for (const comparison of comparisons(corpus, settings, driver)) {
    log(`${comparison.group}, ${windowLabel(comparison.window)}: ${comparison.paths.map((p) => p.path).join(', ')}`);
    rows.push(...(await runComparison(comparison, rounds)));
  }

  log('per-call round trip ...');
  const calls = await perCall(fs.readFileSync(corpus.files.text), rounds, settings.tinyCalls);
  const probes = {};
  if (hasApi) {
    log('event-loop delay ...');
    probes.eventLoop = [
      probe('event-loop.js', [corpus.files.all, '1', 'api']),
      probe('event-loop.js', [corpus.files.all, '1', 'native']),
    ];
    log('peak memory ...');
    probes.memory = [
      { input: 'the corpus as one stream', ...probe('peak-rss.js', [corpus.compressed.all]) },
      {
        input: 'its two parts as two concatenated streams',
        ...probe('peak-rss.js', [corpus.compressed.text, corpus.compressed.binary]),
      },
    ];
  }
  log('command line ...');
  const cli = commandLine(corpus, settings.cliRounds);

  const results = {
    date: new Date().toISOString(),
    quick,
    rounds,
    seconds: Math.round((Date.now() - started) / 1000),
    machine: await machine(driver),
    corpus: {
      sizes: corpus.sizes,
      sha256: corpus.sha256,
      fileCounts: corpus.fileCounts,
      packages: corpus.packages,
      compressedSizes: corpus.compressedSizes,
      compressedSha256: corpus.compressedSha256,
      encodeBytes: settings.encodeBytes,
    },
    rows,
    perCall: calls,
    eventLoop: probes.eventLoop ?? null,
    memory: probes.memory ?? null,
    cli,
  };

  const markdown = report.markdown(results);
  process.stdout.write(report.terminal(results));
  const dir = path.join(__dirname, 'results');
  fs.mkdirSync(dir, { recursive: true });
  const base = quick ? 'quick' : 'latest';
  fs.writeFileSync(path.join(dir, `${base}.json`), JSON.stringify(results, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, `${base}.md`), markdown);
  fs.writeFileSync(path.join(dir, `${base}.svg`), renderChart(results));
  log(`wrote bench/results/${base}.json, ${base}.md and ${base}.svg in ${results.seconds} s`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
