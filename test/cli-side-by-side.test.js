// The command line beside xz: each row runs one command with `xz` and with kelvarin in two fresh
// directories set up alike, and compares the exit status, standard output, standard error
// (the program's name aside) and the files left. Rows that may differ name the format limit
// or wording that makes them differ, and check kelvarin's own answer instead.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runSideBySide } = require('./helpers/cli');
const { sampleText } = require('./helpers/samples');

const xzCorpus = require('./helpers/corpus');

const CORPUS = xzCorpus.dir;
const haveCorpus = CORPUS !== null;
const T = { timeout: 60_000 };

const text = sampleText(20000, 5);
const packed = execFileSync('xz', ['-c'], { input: text });
const packedTwo = Buffer.concat([packed, execFileSync('xz', ['-c', '-C', 'crc32'], { input: 'second\n' })]);
// Long runs of zeros between text, for the holes of a sparse output.
const zeros = Buffer.concat([text.subarray(0, 5000), Buffer.alloc(300000), text.subarray(5000, 9000)]);
const packedZeros = execFileSync('xz', ['-c'], { input: zeros });
const emptyPacked = execFileSync('xz', ['-c'], { input: Buffer.alloc(0) });

// Fills `dir` from a description: a name maps to its content, or to { content, mode },
// { link }, { fifo: true }, { dir: true } or { hardLink: other name }.
function files(description) {
  return (dir) => {
    for (const [name, value] of Object.entries(description)) {
      const file = path.join(dir, name);
      if (Buffer.isBuffer(value) || typeof value === 'string') {
        fs.writeFileSync(file, value);
      } else if (value.link !== undefined) {
        fs.symlinkSync(value.link, file);
      } else if (value.fifo) {
        execFileSync('mkfifo', [file]);
      } else if (value.dir) {
        fs.mkdirSync(file);
      } else if (value.hardLink !== undefined) {
        fs.linkSync(path.join(dir, value.hardLink), file);
      } else {
        fs.writeFileSync(file, value.content);
        fs.chmodSync(file, value.mode);
      }
    }
  };
}

function corpusFile(name) {
  return fs.readFileSync(path.join(CORPUS, name));
}

// [name, { setup, args, input, env }]; a row with `differs` states why its outputs may differ.
const rows = [
  // What already matched.
  ['compress a file', { setup: files({ data: text }), args: ['data'] }],
  ['compress with -k at -1', { setup: files({ data: text }), args: ['-k1', 'data'] }],
  ['decompress a file', { setup: files({ 'data.xz': packed }), args: ['-d', 'data.xz'] }],
  ['decompress .txz into .tar', { setup: files({ 'a.txz': packed }), args: ['-d', 'a.txz'] }],
  ['test a file', { setup: files({ 'data.xz': packed }), args: ['-t', 'data.xz'] }],
  ['concatenated streams to standard output', { setup: files({ 'two.xz': packedTwo }), args: ['-dc', 'two.xz'] }],
  ['standard input to standard output', { args: ['-d'], input: packed }],
  ['compress standard input', { args: ['-3'], input: text }],
  ['an existing output', { setup: files({ data: text, 'data.xz': 'old' }), args: ['data'] }],
  ['an existing output with -f', { setup: files({ data: text, 'data.xz': 'old' }), args: ['-f', 'data'] }],
  ['a file that already ends in .xz', { setup: files({ 'a.xz': text }), args: ['a.xz'] }],
  ['a missing file among others', { setup: files({ data: text }), args: ['-k', 'missing', 'data'] }],
  ['a directory', { setup: files({ folder: { dir: true } }), args: ['folder'] }],
  ['a named pipe', { setup: files({ pipe: { fifo: true } }), args: ['pipe'] }],
  ['-q and -qq', { setup: files({ folder: { dir: true } }), args: ['-q', 'folder', '-qq', 'missing'] }],
  ['-v summary line', { setup: files({ data: text }), args: ['-v', '-k', 'data'] }],
  ['the same bytes at -9e and sha256', { setup: files({ data: text }), args: ['-9e', '-C', 'sha256', '-c', 'data'] }],
  ['a corrupt middle', { setup: files({ 'bad.xz': (() => {
    const bytes = Buffer.from(packed);
    bytes[bytes.length >> 1] ^= 0x55;
    return bytes;
  })() }), args: ['-d', 'bad.xz'] }],
  ['an error in one file, then the next', { setup: files({ 'cut.xz': packed.subarray(0, 900), 'data.xz': packed }), args: ['-dc', 'cut.xz', 'data.xz'] }],
  ['-dk of several files, one without a suffix', { setup: files({ 'a.xz': packed, b: packed, 'c.txz': packed }), args: ['-dk', 'a.xz', 'b', 'c.txz'] }],
  ['a truncated file to standard output', { setup: files({ 'cut.xz': packed.subarray(0, 900) }), args: ['-dc', 'cut.xz'] }],
  ['usage: an unknown option', { args: ['--bogus'] }],
  ['usage: an ambiguous prefix', { args: ['--c'] }],
  ['usage: a prefix of one option', { setup: files({ data: text }), args: ['--che=crc32', '--to', 'data'] }],
  ['usage: a value where none is taken', { args: ['--keep=3'] }],
  ['usage: a missing value', { args: ['-T'] }],
  ['usage: threads out of range', { args: ['-T', '99999'] }],
  ['usage: a bad multiplier', { args: ['--block-size=1X'] }],
  ['usage: an unknown check', { args: ['-C', 'md5'] }],
  ['usage: a memory percentage out of range', { args: ['-M', '101%'] }],

  // Fault 1 lives in its own test below (a file moved while compressed).
  // Fault 2: special permission bits.
  ['a setuid file', { setup: files({ data: { content: text, mode: 0o4755 } }), args: ['data'] }],
  ['a setgid file', { setup: files({ data: { content: text, mode: 0o2755 } }), args: ['data'] }],
  ['a sticky file', { setup: files({ data: { content: text, mode: 0o1644 } }), args: ['data'] }],
  ['a setuid file with -f', { setup: files({ data: { content: text, mode: 0o4755 } }), args: ['-f', 'data'] }],
  ['a setuid file with -k', { setup: files({ data: { content: text, mode: 0o4755 } }), args: ['-k', 'data'] }],
  // Fault 5: the thread count that fits the memory for -T0.
  ['-8 -T0 names the threads it drops', { setup: files({ data: text }), args: ['-8', '-T0', '-c', 'data'] }],
  ['-9 -T0 -q says nothing', { setup: files({ data: text }), args: ['-9', '-T0', '-q', '-c', 'data'] }],
  ['-T3 under --memlimit-compress', { setup: files({ data: text }), args: ['-6', '-T3', '--memlimit-compress=340MiB', '-c', 'data'] }],
  ['-T3 down to one thread', { setup: files({ data: text }), args: ['-6', '-T3', '--memlimit-compress=250MiB', '-c', 'data'],
    differs: 'xz goes on with its multi-threaded encoder on one thread; the native module then uses the single-threaded one' }],
  ['-T3 that must go single-threaded', { setup: files({ data: text }), args: ['-6', '-T3', '--memlimit-compress=120MiB', '-c', 'data'] }],
  ['-T3 with --no-adjust over the limit', { setup: files({ data: text }), args: ['-6', '-T3', '--no-adjust', '--memlimit-compress=120MiB', '-c', 'data'] }],
  ['a limit below the single-threaded need with --no-adjust', { setup: files({ data: text }), args: ['-6', '--no-adjust', '--memlimit-compress=20MiB', 'data'] }],
  // Fault 6.
  ['-t of a check liblzma cannot verify', { corpus: true, setup: (dir) => files({ 'u.xz': corpusFile('unsupported-check.xz') })(dir), args: ['-t', 'u.xz'] }],
  ['-d of a check liblzma cannot verify', { corpus: true, setup: (dir) => files({ 'u.xz': corpusFile('unsupported-check.xz') })(dir), args: ['-d', 'u.xz'] }],
  // Fault 8.
  ['XZ_OPT=-9e', { setup: files({ data: text }), args: ['-c', 'data'], env: { XZ_OPT: '-9e' } }],
  ['XZ_OPT=--bogus', { setup: files({ data: text }), args: ['-c', 'data'], env: { XZ_OPT: '--bogus' } }],
  ['XZ_DEFAULTS below XZ_OPT and the command line', { setup: files({ data: text }), args: ['-c', '-4', 'data'], env: { XZ_DEFAULTS: '-1 -C crc32', XZ_OPT: '-2' } }],
  ['-dcf copies data that is not .xz', { setup: files({ 'plain.xz': 'just text\n' }), args: ['-dcf', 'plain.xz'] }],
  ['-df still refuses data that is not .xz', { setup: files({ 'plain.xz': 'just text\n' }), args: ['-df', 'plain.xz'] }],
  ['-d of a file that is not .xz, without the suffix', { setup: files({ plain: 'x' }), args: ['-d', 'plain'] }],
  ['-d of .xz data without the suffix', { setup: files({ plain: packed }), args: ['-d', 'plain'] }],
  ...[1, 3, 5].map((length) => [`-t of ${length} bytes`, { args: ['-t'], input: Buffer.from('abcde').subarray(0, length) }]),
  ['-t of the magic bytes alone', { args: ['-t'], input: packed.subarray(0, 6) }],
  ['-t of a prefix of the magic bytes', { args: ['-t'], input: packed.subarray(0, 4) }],
  ['-t of empty input', { args: ['-t'], input: Buffer.alloc(0) }],
  ['-v of an empty file', { setup: files({ empty: '' }), args: ['-v', '-k', 'empty'] }],
  ['-dv of an empty stream', { setup: files({ 'empty.xz': emptyPacked }), args: ['-dv', 'empty.xz'] }],
  ['a dangling symbolic link', { setup: files({ link: { link: 'nowhere' } }), args: ['link'] }],
  ['a symbolic link to a file', { setup: files({ data: text, link: { link: 'data' } }), args: ['link'] }],
  ['a symbolic link with -f', { setup: files({ data: text, link: { link: 'data' } }), args: ['-f', 'link'] }],
  ['a file with two links', { setup: files({ data: text, other: { hardLink: 'data' } }), args: ['data'] }],
  ['a file with two links and -k', { setup: files({ data: text, other: { hardLink: 'data' } }), args: ['-k', 'data'] }],
  ['-M too low, with the second line', { setup: files({ 'data.xz': packed }), args: ['-d', '-M', '1KiB', 'data.xz'] }],
  ['-M too low in MiB', { setup: files({ 'data.xz': packed }), args: ['-dc', '--memlimit-decompress=1MiB', 'data.xz'] }],

  // Options.
  ['-S compresses to a suffix of its own', { setup: files({ data: text }), args: ['-S', '.pack', 'data'] }],
  ['-S decompresses from it', { setup: files({ 'data.pack': packed }), args: ['-d', '--suffix=.pack', 'data.pack'] }],
  ['-S skips a file that has it', { setup: files({ 'a.pack': text }), args: ['-S', '.pack', 'a.pack'] }],
  ['-S refuses a suffix with a slash', { args: ['-S', 'a/b'] }],
  ['--single-stream stops after the first stream', { setup: files({ 'two.xz': packedTwo }), args: ['-dc', '--single-stream', 'two.xz'] }],
  ['--single-stream ignores what follows', { setup: files({ 'tail.xz': Buffer.concat([packed, Buffer.from('garbage after')]) }), args: ['-dc', '--single-stream', 'tail.xz'] }],
  ['without --single-stream what follows is an error', { setup: files({ 'tail.xz': Buffer.concat([packed, Buffer.from('garbage after')]) }), args: ['-dc', 'tail.xz'] }],
  ['sparse output by default', { setup: files({ 'z.xz': packedZeros }), args: ['-d', 'z.xz'] }],
  ['--no-sparse', { setup: files({ 'z.xz': packedZeros }), args: ['-d', '--no-sparse', 'z.xz'] }],
  ['--files', { setup: files({ a: text, b: 'bee\n', list: 'a\n\nb\n' }), args: ['-k', '--files=list'] }],
  ['--files without a last newline', { setup: files({ a: text, b: 'bee\n', list: 'a\nb' }), args: ['-k', '--files=list'] }],
  ['--files from standard input', { setup: files({ a: text, b: 'bee\n' }), args: ['-k', '--files'], input: 'a\nb\n' }],
  ['--files with a null byte', { setup: files({ a: text, list: 'a\0b\n' }), args: ['-k', '--files=list'] }],
  ['--files0', { setup: files({ a: text, b: 'bee\n', list: 'a\0b\0' }), args: ['-k', '--files0=list'] }],
  ['--files of a missing list', { args: ['--files=nolist'] }],
  ['--files=- and - as a file', { setup: files({ a: text }), args: ['-c', '--files', '-'], input: 'a\n' }],
  ['-F xz', { setup: files({ data: text }), args: ['-F', 'xz', '-c', 'data'] }],
  ['--format=auto', { setup: files({ 'data.xz': packed }), args: ['--format=auto', '-dc', 'data.xz'] }],
  ['-F of an unknown format', { args: ['-F', 'zip'] }],
  ['-Q keeps the exit status of a warning', { setup: files({ folder: { dir: true }, data: text }), args: ['-Q', '-k', 'folder', 'data'] }],
  ['--robot refuses to compress', { setup: files({ data: text }), args: ['--robot', 'data'] }],
  ['--info-memory', { args: ['--info-memory'] }],
  ['--robot --info-memory', { args: ['--robot', '--info-memory'] }],
  ['--info-memory with limits before it', { args: ['-M', '1GiB', '--memlimit-mt-decompress=2GiB', '--info-memory', '-M', '5'] }],
  ['--fast', { setup: files({ data: text }), args: ['--fast', '-c', 'data'] }],
  ['--best', { setup: files({ data: text }), args: ['--best', '-c', 'data'] }],
  ['--flush-timeout on a file', { setup: files({ data: text }), args: ['--flush-timeout=50', '-c', 'data'] }],
  // A flush timeout takes compression with threads to the single-threaded encoder, with a note.
  ...[['-T2'], ['-T0', '-q'], ['-T+1', '-v'], ['-T3', '--block-size=5000'], ['-T2', '-qq']].map((threads) =>
    [`--flush-timeout with ${threads.join(' ')}`, { setup: files({ data: text }),
      args: [...threads, '--flush-timeout=1000', '-c', 'data'] }]),
  ['--flush-timeout=0 after another keeps the threads', { setup: files({ data: text }),
    args: ['-T2', '--flush-timeout=1000', '--flush-timeout=0', '-c', 'data'] }],
  ['--x86 --lzma2', { setup: files({ data: text }), args: ['--x86', '--lzma2', '-c', 'data'] }],
  ['--arm64 --lzma2=preset=3e', { setup: files({ data: text }), args: ['--arm64', '--lzma2=preset=3e', '-c', 'data'] }],
  ['--armthumb --sparc --lzma2=preset=1', { setup: files({ data: text }), args: ['--armthumb', '--sparc', '--lzma2=preset=1', '-c', 'data'] }],
  ['--powerpc --ia64 --arm --lzma2', { setup: files({ data: text }), args: ['--powerpc', '--ia64', '--lzma2', '-c', 'data'] }],
  ['a preset after a chain replaces it', { setup: files({ data: text }), args: ['--x86', '--lzma2', '-2', '-c', 'data'] }],
  ['a chain without LZMA2 at its end', { setup: files({ data: text }), args: ['--x86', '-c', 'data'] }],
  ['--lzma2=preset=10', { args: ['--lzma2=preset=10'] }],
  ['--lzma2 with an unknown option', { args: ['--lzma2=foo=1'] }],
  ['--block-size with one thread', { setup: files({ data: text }), args: ['--block-size=4096', '-T1', '-c', 'data'] }],
  ['--block-size with a suffix', { setup: files({ data: sampleText(70000, 2) }), args: ['--block-size=16KiB', '-c', 'data'] }],
  ['--block-size=0', { setup: files({ data: text }), args: ['--block-size=0', '-c', 'data'] }],
  ['--memlimit-decompress lets a file through', { setup: files({ 'data.xz': packed }), args: ['-dc', '--memlimit-decompress=64MiB', 'data.xz'] }],
  ['-T for decompression is accepted', { setup: files({ 'data.xz': packed }), args: ['-dc', '-T4', 'data.xz'] }],

  // getopt_long's words for an empty option name, and the argument as given in its messages.
  ['usage: "--=" begins every option', { args: ['--='] }],
  ['usage: "--=" in XZ_OPT', { setup: files({ data: text }), args: ['-c', 'data'], env: { XZ_OPT: '--=' } }],
  ['usage: an ambiguous prefix with a value', { args: ['--me=5'] }],
  // xz's lines of --robot --version.
  ['--robot --version', { args: ['--robot', '--version'] }],
  // Listing: the count of a list of names is unknown, and standard input is refused in its turn.
  ['-lv of a list of names and a file', { setup: files({ 'a.xz': packed, 'b.xz': packedTwo, list: 'a.xz\n' }), args: ['-lv', '--files=list', 'b.xz'] }],
  ['--robot -lv of a list of names and a file', { setup: files({ 'a.xz': packed, 'b.xz': packedTwo, list: 'a.xz\n' }), args: ['--robot', '-lv', '--files=list', 'b.xz'] }],
  ['-l of standard input before a file', { setup: files({ 'a.xz': packed }), args: ['-l', '-', 'a.xz'] }],
  ['-lv of standard input between files', { setup: files({ 'a.xz': packed, 'b.xz': packedTwo }), args: ['-lv', 'a.xz', '-', 'b.xz'] }],
  ['-l with names from standard input and "-"', { setup: files({ 'a.xz': packed }), args: ['-l', '--files', '-'], input: 'a.xz\n' }],
  ['--robot -l of nothing but standard input', { args: ['--robot', '-l'], input: packed }],
  ['a "-" in a list of names is a file of that name', { setup: files({ 'a.xz': packed, list: '-\n' }), args: ['-l', '--files=list', 'a.xz'], input: packed }],
  ['a file named "-" from a list of names', { setup: files({ '-': text, list: '-\n' }), args: ['-c', '--files=list'], input: 'not this' }],

  // Documented limits: the help in kelvarin's own words, and the formats and filter settings
  // that the native module does not offer.
  ['-h', { args: ['-h'], differs: 'the help text is written in kelvarin\'s own words' }],
  ['-H', { args: ['-H'], differs: 'the help text is written in kelvarin\'s own words' }],
  ['-V', { args: ['-V'], differs: 'the version names kelvarin' }],
  ['-F lzma', { setup: files({ data: text }), args: ['-F', 'lzma', 'data'], differs: 'only the .xz format is supported' }],
  ['-F raw', { setup: files({ data: text }), args: ['-F', 'raw', '-c', 'data'], differs: 'only the .xz format is supported' }],
  ['-F lzip', { setup: files({ data: text }), args: ['-F', 'lzip', '-dc', 'data'], differs: 'only the .xz format is supported' }],
  ['--lzma2=dict=1MiB', { setup: files({ data: text }), args: ['--lzma2=dict=1MiB', '-c', 'data'], differs: 'only the preset of LZMA2 can be chosen' }],
  ['--x86=start=16', { setup: files({ data: text }), args: ['--x86=start=16', '--lzma2', '-c', 'data'], differs: 'BCJ filters take no options' }],
  ['--delta', { setup: files({ data: text }), args: ['--delta', '--lzma2', '-c', 'data'], differs: 'the Delta filter is not supported' }],
  ['--ignore-check', { setup: files({ 'data.xz': packed }), args: ['--ignore-check', '-dc', 'data.xz'], differs: 'the check is always verified' }],
  ['--block-list', { setup: files({ data: text }), args: ['--block-list=100,200', '-c', 'data'], differs: 'blocks of differing sizes are not supported' }],
];

// The format of a file that xz's automatic detection would take for .lzma or .lz rather than .xz:
// 'lzip' for the lzip magic bytes, 'lzma' for a header that liblzma's .lzma decoder accepts when
// it guesses (properties with lc + lp at most 4, a dictionary size of 2^n, 2^n + 2^(n-1) or
// 2^32 - 1, and an uncompressed size that is unknown or below 256 GiB); null otherwise.
function otherFormat(bytes) {
  if (bytes.length >= 4 && bytes.toString('latin1', 0, 4) === 'LZIP') return 'lzip';
  if (bytes.length < 13 || bytes[0] > (4 * 5 + 4) * 9 + 8) return null;
  const lc = bytes[0] % 9;
  const lp = Math.floor(bytes[0] / 9) % 5;
  if (lc + lp > 4) return null;
  const dict = bytes.readUInt32LE(1);
  if (dict !== 0xffffffff) {
    let rounded = dict - 1;
    for (const shift of [2, 3, 4, 8, 16]) rounded |= rounded >>> shift;
    if ((rounded >>> 0) + 1 !== dict) return null;
  }
  const size = bytes.readBigUInt64LE(5);
  return size === 2n ** 64n - 1n || size < 2n ** 38n ? 'lzma' : null;
}

// kelvarin's answer to -dc of a file in a format that it does not decode.
const kNotXz = { status: 1, stdout: '', stderr: 'PROGRAM: in.xz: File format not recognized\n' };

// The corpus's damaged files, decoded to standard output: what was decoded before the damage
// comes out as it does from xz (fault 7). An xz release's own test files also hold damaged .lzma
// and .lz files, which xz decodes up to the damage and kelvarin does not decode at all.
const badFiles = haveCorpus ? fs.readdirSync(CORPUS).filter((name) => name.startsWith('bad-')) : [];
for (const name of badFiles) {
  const row = { corpus: true, setup: (dir) => files({ 'in.xz': corpusFile(name) })(dir), args: ['-dc', 'in.xz'] };
  const format = otherFormat(corpusFile(name));
  if (format !== null) {
    Object.assign(row, { differs: `only the .xz format is supported, not ${format}`, expected: kNotXz });
  }
  rows.push([`-dc of ${name}`, row]);
}

// Every row works in directories of its own, so the rows run side by side.
describe('side by side with xz', { concurrency: os.availableParallelism() }, () => {
  for (const [name, row] of rows) {
    const skip = row.corpus && !haveCorpus ? xzCorpus.skipNote : false;
    test(name, { ...T, skip }, async () => {
      const { xz, kelvarin, initial } = await runSideBySide(row);
      if (row.differs) {
        // A documented difference: kelvarin succeeds, or refuses with a message and leaves the
        // files as they were.
        assert.ok(kelvarin.status === 0 || kelvarin.status === 1, `${row.differs}: ${kelvarin.stderr}`);
        if (kelvarin.status === 1) {
          assert.match(kelvarin.stderr, /^PROGRAM: /);
          assert.deepEqual(kelvarin.files, initial);
        }
        if (row.expected) {
          const { status, stdout, stderr } = kelvarin;
          assert.deepEqual({ status, stdout, stderr }, row.expected);
        }
        return;
      }
      assert.deepEqual(kelvarin, xz);
    });
  }
});
