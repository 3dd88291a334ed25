// The hand-written declarations: test/types/usage.ts, which uses every public form, and
// test/types/binding-usage.ts, which uses the native module through `kelvarin/lib/binding`, must
// compile with `tsc --noEmit` under `strict` (and their marked misuses must stay errors). The
// option tables of the README and of docs/native-api.md are the one list of documented options:
// a program that passes each option to every call its row is for, and the README's own
// examples, compile the same way.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const skip = !fs.existsSync(tsc) && 'typescript is not installed (npm install gives it)';
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const nativeApi = fs.readFileSync(path.join(root, 'docs', 'native-api.md'), 'utf8');

function compile(project) {
  return spawnSync(process.execPath, [tsc, '--noEmit', '-p', project], { cwd: root, encoding: 'utf8' });
}

// The rows of the first `| option | for | meaning |` table after `heading` in `text` (the
// README's, by default): [option, for].
function optionTable(heading, text = readme) {
  const start = text.indexOf(heading);
  assert.notEqual(start, -1, `the document has ${heading}`);
  const table = text.slice(start).split('| option | for | meaning |')[1];
  const rows = [];
  for (const line of table.split('\n').slice(2)) {
    const row = /^\| `(\w+)` \| ([^|]+) \|/.exec(line);
    if (row === null) break;
    rows.push([row[1], row[2].trim()]);
  }
  assert.ok(rows.length > 0, `the table after ${heading} has rows`);
  return rows;
}

// A value of each documented option, as a program would write it.
const publicValues = {
  preset: '9 | constants.LZMA_PRESET_EXTREME',
  level: '0',
  extreme: 'true',
  check: "'sha256'",
  threads: '0',
  filters: "['x86', 'arm64']",
  blockSize: '1 << 20',
  memlimit: '1n << 26n',
  finishFlush: 'constants.LZMA_SYNC_FLUSH',
  maxOutputLength: '1 << 30',
  chunkSize: '1 << 16',
  flush: 'constants.LZMA_SYNC_FLUSH',
  signal: 'AbortSignal.timeout(1000)',
};
const nativeValues = {
  check: 'constants.LZMA_CHECK_CRC64',
  preset: '9 | constants.LZMA_PRESET_EXTREME',
  filters: '[constants.LZMA_FILTER_X86, constants.LZMA_FILTER_LZMA2]',
  threads: '2',
  memlimit: '1n << 30n',
};

// The calls each "for" of the public table stands for, with OPTIONS where the options go.
const encoders = [
  'xzSync(input, OPTIONS)', 'xz(input, OPTIONS, done)', 'promises.xz(input, OPTIONS)',
  'createXz(OPTIONS)', 'new Xz(OPTIONS)', 'new XzCompressionStream(OPTIONS)',
];
const decoders = [
  'unxzSync(input, OPTIONS)', 'unxz(input, OPTIONS, done)', 'promises.unxz(input, OPTIONS)',
  'createUnxz(OPTIONS)', 'new Unxz(OPTIONS)', 'new XzDecompressionStream(OPTIONS)',
];
const callsFor = {
  encoders,
  decoders,
  all: [...encoders, ...decoders],
  streams: ['createXz(OPTIONS)', 'createUnxz(OPTIONS)', 'new Xz(OPTIONS)', 'new Unxz(OPTIONS)'],
  'asynchronous one-shot calls': [
    'xz(input, OPTIONS, done)', 'unxz(input, OPTIONS, done)',
    'promises.xz(input, OPTIONS)', 'promises.unxz(input, OPTIONS)',
  ],
  '`open()`': ["open('file.xz', OPTIONS)"],
};

function optionsProgram() {
  const lines = [
    '// Written by test/api-types.test.js from the option tables of README.md.',
    "import { constants, createUnxz, createXz, native, open, unxz, unxzSync, xz, xzSync, Unxz, Xz,",
    "  XzCompressionStream, XzDecompressionStream } from 'kelvarin';",
    "import * as promises from 'kelvarin/promises';",
    "const input = Buffer.from('kelvarin');",
    'const done = (error: Error | null, result: Buffer): void => console.log(error, result.length);',
  ];
  for (const [option, forWhat] of optionTable('## JavaScript API')) {
    assert.ok(Object.hasOwn(publicValues, option), `a value for the documented option ${option}`);
    assert.ok(Object.hasOwn(callsFor, forWhat), `the calls that "${forWhat}" stands for`);
    for (const call of callsFor[forWhat]) {
      lines.push(`void ${call.replace('OPTIONS', `{ ${option}: ${publicValues[option]} }`)};`);
    }
  }
  // The native class's options are required together, so each side gets one object with all.
  const sides = { encoders: [], decoders: [] };
  for (const [option, forWhat] of optionTable('## `new LZMA(mode, opts)`', nativeApi)) {
    assert.ok(Object.hasOwn(nativeValues, option), `a value for the native option ${option}`);
    const side = /^(both|encoders|decoders)\b/.exec(forWhat);
    assert.ok(side, `the native table's "${forWhat}"`);
    for (const name of side[1] === 'both' ? ['encoders', 'decoders'] : [side[1]]) {
      sides[name].push(`${option}: ${nativeValues[option]}`);
    }
  }
  lines.push(`new native.LZMA(native.STREAM_ENCODE, { ${sides.encoders.join(', ')} }).close();`);
  lines.push(`new native.LZMA(native.STREAM_DECODE, { ${sides.decoders.join(', ')} }).close();`);
  return `${lines.join('\n')}\n`;
}

// The @types/node folders to compile against besides the repository's own: KELVARIN_TYPES_NODE
// lists folders (separated by the path delimiter) that each hold node_modules/@types/node, as
// .ci/run installs them for the oldest and the newest @types/node that the declarations serve.
const otherTypes = (process.env.KELVARIN_TYPES_NODE || '').split(path.delimiter).filter(Boolean);
const typesFolders = [path.join(root, 'node_modules', '@types'),
  ...otherTypes.map((folder) => path.join(folder, 'node_modules', '@types'))];

for (const types of typesFolders) {
  const version = fs.existsSync(types)
    ? JSON.parse(fs.readFileSync(path.join(types, 'node', 'package.json'), 'utf8')).version
    : 'missing';
  describe(`the declarations, with @types/node ${version}`, { skip, timeout: 180000 }, () => {
    let dir;

    before(() => {
      // A project of its own in which `kelvarin` is this repository, as a user's would be.
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-types-'));
      fs.mkdirSync(path.join(dir, 'node_modules'));
      fs.symlinkSync(root, path.join(dir, 'node_modules', 'kelvarin'), 'dir');
      fs.symlinkSync(types, path.join(dir, 'node_modules', '@types'), 'dir');
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'types-probe', type: 'module' }));
    });

    after(() => fs.rmSync(dir, { recursive: true, force: true }));

    test('compile against the usage files', () => {
      assert.notEqual(version, 'missing', `${types} holds @types/node`);
      // The usage files, copied beside the project's own @types, compile as they do in test/types.
      for (const name of ['usage.ts', 'binding-usage.ts', 'tsconfig.json']) {
        fs.copyFileSync(path.join(root, 'test', 'types', name), path.join(dir, name));
      }
      const result = compile(dir);
      assert.equal(result.status, 0, result.stdout + result.stderr);
    });

    test("take every documented option with every call it is for, and the README's examples", () => {
      fs.writeFileSync(path.join(dir, 'options.ts'), optionsProgram());
      const examples = [...readme.matchAll(/^```js\n(\/\/ (\S+\.[cm]js)\b[\s\S]*?)^```$/gm)];
      assert.ok(examples.length >= 3);
      for (const [, code, name] of examples) fs.writeFileSync(path.join(dir, name), code);
      const { compilerOptions } = JSON.parse(fs.readFileSync(path.join(root, 'test', 'types', 'tsconfig.json'), 'utf8'));
      fs.writeFileSync(path.join(dir, 'tsconfig.options.json'), JSON.stringify({
        compilerOptions: { ...compilerOptions, allowJs: true, checkJs: true },
        files: ['options.ts', ...examples.map(([, , name]) => name)],
      }));
      const result = compile(path.join(dir, 'tsconfig.options.json'));
      assert.equal(result.status, 0, result.stdout + result.stderr);
    });
  });
}
