// `npm run bench [-- --quick] [-- --rounds N]`: every coding path of kelvarin against liblzma
// driven from C, on the same data in the same run, rounds interleaved (C, ours, C, ours, ...).
// Prints the table and writes JSON, a markdown table and an SVG chart under bench/results/.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { buildCorpus, xzFile, prefixFile, MiB } = require('./corpus');
const { buildDriver, Driver, compilerVersion } = require('./c-driver');
const native = require('./native-paths');
const api = require('./api-paths');
const { summary } = require('./stats');
const report = require('./report');
const { renderChart } = require('./chart');
const blocks = require('./blocks');

const KiB = 1024;
const WINDOWS = [16 * KiB, 64 * KiB, 256 * KiB, 1 * MiB];
const PARTS = ['text', 'binary'];
const repoRoot = path.join(__dirname, '..');
const cliFile = path.join(repoRoot, 'bin', 'kelvarin.js');
// The streams' default chunk size, which their C rows use as the window. The input reaches the
// streams in 64 KiB pieces, as a file read stream delivers it.
const streamChunk = require('../lib/options').kDefaultChunk;
const readChunk = 64 * KiB;
// The size of libuv's worker pool, for the C rows that run each step on a pool of threads.
const poolSize = Number(process.env.UV_THREADPOOL_SIZE) || 4;

// --quick (a small corpus, 3 rounds) and --rounds N; anything else is an error.
function readArgs(args) {
  const { values } = parseArgs({
    args,
    options: { quick: { type: 'boolean', default: false }, rounds: { type: 'string' } },
    strict: true,
  });
  const quick = values.quick;
  const rounds = values.rounds === undefined ? (quick ? 3 : 5) : Number(values.rounds);
  if (!Number.isInteger(rounds) || rounds < 1) throw new Error('--rounds takes a positive integer');
  return { quick, rounds };
}

// Sizes of everything a run codes. Encoding, above all at preset 6, is far slower than
// decoding, so the encoding rows use the first bytes of each part rather than all of it; the
// command-line rows, whole processes on 64 MiB, take at most three rounds.
function settingsFor(quick, rounds) {
  return quick
    ? { partSize: 2 * MiB, encodeBytes: { 1: 1 * MiB, 6: 256 * KiB }, indexCalls: 200, tinyCalls: 5000, cliRounds: rounds }
    : { partSize: 32 * MiB, encodeBytes: { 1: 8 * MiB, 6: 1 * MiB }, indexCalls: 500, tinyCalls: 20000, cliRounds: Math.min(rounds, 3) };
}

function log(text) {
  process.stderr.write(text + '\n');
}

function windowLabel(bytes) {
  if (bytes === 0) return 'whole';
  return bytes >= MiB ? `${bytes / MiB} MiB` : `${bytes / KiB} KiB`;
}

// What the comparisons code, by kind of input: the group its rows are shown under, the bytes
// it codes (null when the rate counts calls), and the C driver's command for a window (0: the
// whole input in one call) and a thread count, alone and with each step on a pool thread.
function inputsOf(corpus, settings) {
  const cache = {};
  const load = (key, file) => (cache[key] ??= fs.readFileSync(file));
  const decode = PARTS.map((part) => {
    const file = corpus.compressed[part];
    return {
      group: `decode ${part}`,
      part,
      input: load(`${part}.xz`, file),
      bytes: corpus.sizes[part],
      command: (window) => ['decode', file, window],
      pooled: (window) => ['decode-pool', file, window, poolSize],
    };
  });
  const encode = [1, 6].flatMap((preset) =>
    PARTS.map((part) => {
      const length = settings.encodeBytes[preset];
      const file = prefixFile(corpus.files[part], length);
      return {
        group: `encode -${preset} ${part}`,
        part,
        preset,
        input: load(`${part}.first${length}`, file),
        bytes: length,
        command: (window, threads) => ['encode', file, window, preset, threads],
        pooled: (window) => ['encode-pool', file, window, preset, poolSize],
      };
    }),
  );
  // The multi-threaded encoder at preset 1, whose 3 MiB blocks give each thread work on a part
  // of 32 MiB (preset 6 makes blocks of 24 MiB, too few for four threads on this corpus).
  const threaded = PARTS.map((part) => {
    const file = corpus.files[part];
    return {
      group: `encode -1 ${part}, threads`,
      part,
      preset: 1,
      input: load(part, file),
      bytes: corpus.sizes[part],
      command: (window, threads) => ['encode', file, window, 1, threads],
    };
  });
  const blocksFile = corpus.compressed.blocks;
  const index = [
    {
      group: 'file index, 4,096 blocks',
      input: load('blocks', blocksFile),
      bytes: null,
      calls: settings.indexCalls,
      command: () => ['index', blocksFile, settings.indexCalls],
    },
  ];
  return { decode, encode, threaded, index };
}

// code's targets when decoding: the text part at two of the windows.
const CODE_DECODE_TARGETS = { [64 * KiB]: 0.95, [MiB]: 0.99 };

// C itself with each step on a pool thread: not ours, but the price of any asynchronous step.
const POOLED = {
  path: 'C, pooled',
  note: `${poolSize} threads`,
  run: (c) => c.driver.run(...c.pooled(c.window)),
  target: null,
};

// The comparisons, as a table. Each entry runs on every input of one kind, at each of its
// windows and thread counts (1 unless given): one C measurement, then each of its paths of ours
// timed against that figure. A path's name and target (the ratio to C it should reach, or null)
// are values, or functions of the comparison when they depend on the input, window or threads.
const COMPARISONS = [
  {
    inputs: 'decode',
    windows: WINDOWS,
    paths: [
      { path: 'codeSync', run: (c) => native.codeSyncLoop('decode', c.input, c.window), target: 0.99 },
      {
        path: 'code',
        run: (c) => native.codeLoop('decode', c.input, c.window),
        target: (c) => (c.part === 'text' && CODE_DECODE_TARGETS[c.window]) || null,
      },
      POOLED,
    ],
  },
  {
    inputs: 'decode',
    windows: [0],
    paths: [
      { path: 'unxzSync', run: (c) => api.oneShotSync('unxzSync', c.input), target: 0.97 },
      { path: 'unxz', run: (c) => api.oneShotAsync('unxz', c.input), target: 0.97 },
    ],
  },
  {
    inputs: 'decode',
    windows: [streamChunk],
    paths: [
      {
        path: 'createUnxz',
        note: 'default chunk size',
        run: (c) => api.piping('createUnxz', c.input, readChunk),
        target: 0.95,
      },
    ],
  },
  {
    inputs: 'encode',
    windows: WINDOWS,
    paths: [
      { path: 'codeSync', run: (c) => native.codeSyncLoop('encode', c.input, c.window, c.preset), target: null },
      { path: 'code', run: (c) => native.codeLoop('encode', c.input, c.window, c.preset), target: null },
      POOLED,
    ],
  },
  {
    inputs: 'encode',
    windows: [0],
    paths: [
      { path: 'xzSync', run: (c) => api.oneShotSync('xzSync', c.input, { preset: c.preset }), target: 0.99 },
      { path: 'xz', run: (c) => api.oneShotAsync('xz', c.input, { preset: c.preset }), target: 0.99 },
    ],
  },
  {
    inputs: 'encode',
    windows: [streamChunk],
    paths: [
      {
        path: 'createXz',
        note: 'default chunk size',
        run: (c) => api.piping('createXz', c.input, readChunk, { preset: c.preset }),
        target: 0.99,
      },
    ],
  },
  {
    inputs: 'threaded',
    windows: [0],
    threads: [2, 4],
    paths: [
      {
        path: (c) => `xzSync T${c.threads}`,
        run: (c) => api.oneShotSync('xzSync', c.input, { preset: c.preset, threads: c.threads }),
        target: 0.97,
      },
      {
        path: (c) => `xz T${c.threads}`,
        run: (c) => api.oneShotAsync('xz', c.input, { preset: c.preset, threads: c.threads }),
        target: 0.97,
      },
    ],
  },
  {
    inputs: 'index',
    windows: [0],
    paths: [
      {
        path: 'parseFileIndex',
        run: (c) => Promise.resolve(native.parseFileIndexLoop(c.input, c.calls)),
        target: null,
      },
    ],
  },
];

// The comparisons of the run, input by input in the order of inputsOf, each input through the
// entries of its kind in table order.
function comparisons(corpus, settings, driver) {
  const list = [];
  const valueOf = (field, c) => (typeof field === 'function' ? field(c) : field);
  for (const [kind, inputs] of Object.entries(inputsOf(corpus, settings))) {
    for (const x of inputs) {
      for (const entry of COMPARISONS.filter((e) => e.inputs === kind)) {
        for (const window of entry.windows) {
          for (const threads of entry.threads ?? [1]) {
            const c = { ...x, window, threads, driver };
            list.push({
              group: x.group,
              window,
              threads,
              bytes: x.bytes,
              calls: x.calls,
              c: async () => (await driver.run(...x.command(window, threads))).seconds,
              paths: entry.paths.map((p) => ({
                path: valueOf(p.path, c),
                note: p.note,
                run: () => p.run(c),
                target: valueOf(p.target, c),
              })),
            });
          }
        }
      }
    }
  }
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

// open().read() of 1 MiB at random positions against one block decoded alone, in a process of
// its own (bench/random-access.js), on 1 GiB in 1 MiB blocks (32 MiB for a quick run).
function randomReads(quick) {
  const args = ['--json', '--size', quick ? '32' : '1024', '--rounds', quick ? '10' : '40'];
  const result = spawnSync(process.execPath, [path.join(__dirname, 'random-access.js'), ...args], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  if (result.status !== 0) throw new Error('random-access.js failed');
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// The seconds that `command args` takes from its start to its exit, its output thrown away.
function timeProcess(command, args) {
  const start = process.hrtime.bigint();
  const result = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr}`);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

// Whole processes: bin/kelvarin.js against xz, same preset and threads, on the whole corpus,
// and the jobs of `more` ({ label, args, target }) besides.
function commandLine(corpus, rounds, more = []) {
  const file = corpus.files.all;
  const jobs = [
    { label: 'compress -1 -T1', args: ['-z', '-c', '-1', '-T1', file] },
    { label: 'decompress', args: ['-d', '-c', `${file}.cli.xz`] },
    ...more,
  ];
  xzFile(file, `${file}.cli.xz`, ['-1', '-T1', '-k']);
  return {
    bytes: corpus.sizes.all,
    rows: jobs.map((job) => {
      const xz = [];
      const ours = [];
      for (let round = 0; round < rounds; round++) {
        xz.push(timeProcess('xz', job.args));
        ours.push(timeProcess(process.execPath, [cliFile, ...job.args]));
      }
      return {
        label: job.label,
        xzSeconds: summary(xz),
        oursSeconds: summary(ours),
        timeRatio: summary(ours.map((s, r) => s / xz[r])),
        target: job.target || { atMost: 1.05 },
      };
    }),
  };
}

// Start-up against `node -e 0` in the same run, interleaved: --version, and -dc of 1 KiB, whose
// verdict is the time it adds to Node's own start.
function startUp(corpusDir, runs = 40) {
  const small = path.join(corpusDir, 'startup-1KiB');
  fs.writeFileSync(small, fs.readFileSync(cliFile).subarray(0, KiB));
  xzFile(small, `${small}.xz`, []);
  const jobs = [
    { label: '--version', args: ['--version'], target: { atMost: 1.15 } },
    { label: '-dc of 1 KiB', args: ['-dc', `${small}.xz`], target: { atMost: 15 }, verdictOn: 'extraMs' },
  ];
  const node = [];
  const ours = jobs.map(() => []);
  for (let run = 0; run < runs; run++) {
    node.push(timeProcess(process.execPath, ['-e', '0']));
    jobs.forEach((job, j) => ours[j].push(timeProcess(process.execPath, [cliFile, ...job.args])));
  }
  return jobs.map((job, j) => ({
    label: job.label,
    reference: 'node -e 0',
    xzSeconds: summary(node),
    oursSeconds: summary(ours[j]),
    timeRatio: summary(ours[j].map((s, r) => s / node[r])),
    extraMs: summary(ours[j].map((s, r) => (s - node[r]) * 1000)),
    target: job.target,
    verdictOn: job.verdictOn,
  }));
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
  const { quick, rounds } = readArgs(process.argv.slice(2));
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

  const rows = [];
  const blockRows = blocks.comparisons(corpus, { ...settings, quick }, (...words) => driver.run(...words));
  for (const comparison of [...comparisons(corpus, settings, driver), ...blockRows]) {
    log(`${comparison.group}, ${windowLabel(comparison.window)}: ${comparison.paths.map((p) => p.path).join(', ')}`);
    rows.push(...(await runComparison(comparison, rounds)));
  }

  log('per-call round trip ...');
  const calls = await perCall(fs.readFileSync(corpus.files.text), rounds, settings.tinyCalls);
  log('event-loop delay ...');
  const eventLoop = [
    probe('event-loop.js', [corpus.files.all, '1', 'api']),
    probe('event-loop.js', [corpus.files.all, '1', 'native']),
  ];
  log('peak memory ...');
  const memory = [
    { input: 'the corpus as one stream', ...probe('peak-rss.js', [corpus.compressed.all]) },
    {
      input: 'its two parts as two concatenated streams',
      ...probe('peak-rss.js', [corpus.compressed.text, corpus.compressed.binary]),
    },
  ];
  log('command line ...');
  const cli = commandLine(corpus, settings.cliRounds,
    blocks.compressJobs(corpus, quick ? 16 * MiB : 256 * MiB));
  cli.rows.push(...blocks.commandLine(corpus, settings.cliRounds, quick ? 16 * MiB : 256 * MiB));
  log('start-up ...');
  cli.rows.push(...startUp(corpusDir));
  log('random access ...');
  const randomAccess = randomReads(quick);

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
    eventLoop,
    memory,
    cli,
    randomAccess,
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
