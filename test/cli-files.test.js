// The command line on real files, run as a child process: round trips with the xz tool, the
// naming and overwriting rules, what is kept and removed, errors and warnings with their exit
// status, standard input and output, and terminals.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { listStreams } = require('../lib/api/list-streams');
const { BIN, kelvarin, kelvarinOnTerminal, makeTempDir, removeTempDir, shellWord } = require('./helpers/cli');
const { nameFromBytes, nameBytes, commandLineNames, outputName } = require('../lib/cli/files');
const { sampleText } = require('./helpers/samples');
const corpus = require('./helpers/corpus');

const T = { timeout: 120_000 };

let dir;
const text = sampleText(300 * 1024);

before(() => {
  dir = makeTempDir();
});

after(() => removeTempDir(dir));

// A fresh subdirectory per test, so that no test sees another's files.
let counter = 0;
function freshDir() {
  const sub = path.join(dir, String(++counter));
  fs.mkdirSync(sub);
  return sub;
}

function write(sub, name, content, mode = 0o644) {
  const file = path.join(sub, name);
  fs.writeFileSync(file, content);
  fs.chmodSync(file, mode);
  return file;
}

describe('round trips with the xz tool', () => {
  const settings = [
    [[], 'CRC64'],
    [['-0'], 'CRC64'],
    [['-9e', '-C', 'sha256'], 'SHA-256'],
    [['-3', '--check=crc32', '-T2'], 'CRC32'],
    [['-1', '-C', 'none', '-T0'], 'None'],
  ];
  for (const [args, check] of settings) {
    test(`kelvarin ${args.join(' ') || '(defaults)'} then xz -d`, T, () => {
      const sub = freshDir();
      write(sub, 'data.txt', text);
      const run = kelvarin([...args, 'data.txt'], { cwd: sub });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stderr, '');
      assert.equal(fs.existsSync(path.join(sub, 'data.txt')), false, 'the input is removed');
      const compressed = fs.readFileSync(path.join(sub, 'data.txt.xz'));
      assert.deepEqual(listStreams(compressed).checkNames, [check]);
      assert.ok(execFileSync('xz', ['-dc'], { input: compressed }).equals(text));
    });
  }

  test('xz then kelvarin -d, for single-threaded and threaded xz output', T, () => {
    const sub = freshDir();
    for (const [name, args] of [['a.txt', ['-6']], ['b.txt', ['-T2', '--block-size=65536', '-2']]]) {
      write(sub, name, text);
      execFileSync('xz', [...args, name], { cwd: sub });
      const run = kelvarin(['-d', `${name}.xz`], { cwd: sub });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(fs.existsSync(path.join(sub, `${name}.xz`)), false);
      assert.ok(fs.readFileSync(path.join(sub, name)).equals(text));
    }
  });

  test('the same bytes as xz at the same preset', T, () => {
    const sub = freshDir();
    write(sub, 'data.txt', text);
    const ours = kelvarin(['-c', '-4', 'data.txt'], { cwd: sub }).stdout;
    assert.ok(ours.equals(execFileSync('xz', ['-c', '-4', 'data.txt'], { cwd: sub })));
  });

  test('concatenated streams with padding decompress as one file', T, () => {
    const sub = freshDir();
    const one = execFileSync('xz', ['-c'], { input: text.subarray(0, 1000) });
    const two = execFileSync('xz', ['-c', '-C', 'crc32'], { input: text.subarray(1000, 5000) });
    write(sub, 'cat.xz', Buffer.concat([one, Buffer.alloc(8), two, Buffer.alloc(4)]));
    const run = kelvarin(['-dc', 'cat.xz'], { cwd: sub });
    assert.equal(run.status, 0, run.stderr);
    assert.ok(run.stdout.equals(text.subarray(0, 5000)));
  });

  test('.txz becomes .tar', T, () => {
    const sub = freshDir();
    write(sub, 'bundle.txz', execFileSync('xz', ['-c'], { input: text.subarray(0, 100) }));
    assert.equal(kelvarin(['-d', 'bundle.txz'], { cwd: sub }).status, 0);
    assert.ok(fs.readFileSync(path.join(sub, 'bundle.tar')).equals(text.subarray(0, 100)));
  });
});

describe('what is kept, removed and overwritten', () => {
  test('-k keeps the input; the output gets its permission bits and modification time', T, () => {
    const sub = freshDir();
    const input = write(sub, 'kept.txt', text, 0o640);
    const mtime = new Date('2021-03-04T05:06:07.250Z');
    fs.utimesSync(input, mtime, mtime);
    assert.equal(kelvarin(['-k', 'kept.txt'], { cwd: sub }).status, 0);
    assert.ok(fs.readFileSync(input).equals(text), 'the input is untouched');
    const stats = fs.statSync(path.join(sub, 'kept.txt.xz'));
    assert.equal(stats.mode & 0o777, 0o640);
    assert.equal(stats.mtimeMs, mtime.getTime());

    fs.unlinkSync(input);
    assert.equal(kelvarin(['-dk', 'kept.txt.xz'], { cwd: sub }).status, 0);
    const back = fs.statSync(input);
    assert.equal(back.mode & 0o777, 0o640);
    assert.equal(back.mtimeMs, mtime.getTime());
    assert.ok(fs.existsSync(path.join(sub, 'kept.txt.xz')));
  });

  test('an existing output is not overwritten without -f', T, () => {
    const sub = freshDir();
    write(sub, 'data.txt', text);
    write(sub, 'data.txt.xz', 'precious');
    const run = kelvarin(['data.txt'], { cwd: sub });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'kelvarin: data.txt.xz: File exists\n');
    assert.equal(fs.readFileSync(path.join(sub, 'data.txt.xz'), 'utf8'), 'precious');
    assert.ok(fs.readFileSync(path.join(sub, 'data.txt')).equals(text));

    const forced = kelvarin(['-f', 'data.txt'], { cwd: sub });
    assert.equal(forced.status, 0, forced.stderr);
    assert.ok(execFileSync('xz', ['-dc', path.join(sub, 'data.txt.xz')]).equals(text));
    assert.equal(fs.existsSync(path.join(sub, 'data.txt')), false);
  });

  test('-c writes standard output and keeps the input; several files follow each other', T, () => {
    const sub = freshDir();
    write(sub, 'a', text.subarray(0, 5000));
    write(sub, 'b', text.subarray(5000, 9000));
    const run = kelvarin(['-c', 'a', 'b'], { cwd: sub });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(fs.readdirSync(sub).sort(), ['a', 'b']);
    assert.equal(listStreams(run.stdout).streamCount, 2);
    assert.ok(execFileSync('xz', ['-dc'], { input: run.stdout }).equals(text.subarray(0, 9000)));
  });

  test('standard input to standard output, with no file and with -', T, () => {
    for (const args of [[], ['-']]) {
      const packed = kelvarin(args, { input: text });
      assert.equal(packed.status, 0, packed.stderr);
      assert.ok(execFileSync('xz', ['-dc'], { input: packed.stdout }).equals(text));
      const unpacked = kelvarin(['-d', ...args], { input: execFileSync('xz', ['-c'], { input: text }) });
      assert.equal(unpacked.status, 0, unpacked.stderr);
      assert.ok(unpacked.stdout.equals(text));
    }
  });
});

// Node opens /dev/null in place of a descriptor that was closed when it started; a closed
// standard input must still read as xz reads it, while /dev/null itself reads as empty.
describe('a closed standard input, and /dev/null from a parent, beside xz', () => {
  const { shellWord } = require('./helpers/cli');
  // [arguments, shell redirection, exit status, message after the program's name]
  const cases = [
    [['-c'], '<&-', 1, '(stdin): Read error: Bad file descriptor'],
    [['-d'], '<&-', 1, '(stdin): Read error: Bad file descriptor'],
    [['-t'], '<&-', 1, '(stdin): Read error: Bad file descriptor'],
    [['-dcf'], '<&-', 1, '(stdin): Read error: Bad file descriptor'],
    [['-c', 'data', '-'], '<&-', 1, '(stdin): Read error: Bad file descriptor'],
    [['-c', 'data'], '<&-', 0, null],
    [['-c'], '< /dev/null', 0, null],
    [['-t'], '< /dev/null', 1, '(stdin): File format not recognized'],
  ];
  for (const [args, redirect, status, message] of cases) {
    test(`${args.join(' ')} ${redirect}`, T, () => {
      const sub = freshDir();
      write(sub, 'data', text.subarray(0, 1000));
      const outputs = {};
      for (const [program, command] of [['xz', ['xz']], ['kelvarin', [process.execPath, BIN]]]) {
        const line = [...command, ...args].map(shellWord).join(' ');
        const run = spawnSync('sh', ['-c', `${line} ${redirect}`], { cwd: sub });
        outputs[program] = { status: run.status, stdout: run.stdout.toString('base64'),
          stderr: run.stderr.toString().replaceAll(`${program}: `, 'PROGRAM: ') };
      }
      assert.deepEqual(outputs.kelvarin, outputs.xz);
      assert.equal(outputs.kelvarin.status, status);
      assert.equal(outputs.kelvarin.stderr, message === null ? '' : `PROGRAM: ${message}\n`);
    });
  }

  // A Node parent's 'ignore' is /dev/null, opened read-only on fd 0 and read-write on fds 1
  // and 2, where Node puts a read-write one in place of a closed descriptor: these stay open.
  const ignored = [
    [['-c'], ['ignore', 'pipe', 'pipe']],
    [['-c', 'data'], ['pipe', 'ignore', 'pipe']],
    [['--version'], ['pipe', 'ignore', 'pipe']],
    [['-dc', 'missing.xz'], ['pipe', 'pipe', 'ignore']],
  ];
  for (const [args, stdio] of ignored) {
    test(`${args.join(' ')} with stdio ${stdio.join(', ')}`, T, () => {
      const sub = freshDir();
      write(sub, 'data', text.subarray(0, 1000));
      const outputs = {};
      for (const [program, command] of [['xz', ['xz']], ['kelvarin', [process.execPath, BIN]]]) {
        const run = spawnSync(command[0], [...command.slice(1), ...args], { cwd: sub, stdio });
        outputs[program] = { status: run.status, stdout: run.stdout === null ? null : run.stdout.toString('base64'),
          stderr: run.stderr === null ? null : run.stderr.toString().replaceAll(`${program}: `, 'PROGRAM: ') };
      }
      assert.deepEqual(outputs.kelvarin, outputs.xz);
    });
  }
});

describe('the input is removed only while its name still leads to it', () => {
  test('a file put in the input\'s place while it is compressed is kept', T, async () => {
    const sub = freshDir();
    // Random bytes take a few seconds at -9, time enough to put another file at the name.
    const input = require('node:crypto').randomBytes(6 * 1024 * 1024);
    write(sub, 'data', input);
    write(sub, 'other', 'a new file\n');
    const child = spawn(process.execPath, [BIN, '-9', 'data'], { cwd: sub, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    let ended = false;
    const exited = new Promise((resolve) => child.on('close', (code) => {
      ended = true;
      resolve(code);
    }));
    const output = path.join(sub, 'data.xz');
    while (!ended && (!fs.existsSync(output) || fs.statSync(output).size === 0)) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.ok(!ended, 'still compressing when the file was moved');
    fs.renameSync(path.join(sub, 'other'), path.join(sub, 'data'));
    assert.equal(await exited, 2);
    assert.equal(stderr, 'kelvarin: data: File seems to have been moved, not removing\n');
    assert.equal(fs.readFileSync(path.join(sub, 'data'), 'utf8'), 'a new file\n');
    assert.ok(execFileSync('xz', ['-dc', output], { maxBuffer: 1 << 26 }).equals(input));
  });

  test('with -c a named pipe is read as it fills, without O_NONBLOCK', T, async () => {
    const sub = freshDir();
    const pipe = path.join(sub, 'pipe');
    execFileSync('mkfifo', [pipe]);
    const child = spawn(process.execPath, [BIN, '-c', 'pipe'], { cwd: sub, stdio: ['ignore', 'pipe', 'pipe'] });
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    // The writer opens the pipe after the tool, and pauses before its second half.
    const writer = fs.createWriteStream(pipe);
    writer.write(text.subarray(0, 1000));
    await new Promise((resolve) => setTimeout(resolve, 200));
    writer.end(text.subarray(1000, 2000));
    const [code] = await new Promise((resolve) => child.on('close', (...result) => resolve(result)));
    assert.equal(code, 0);
    assert.ok(execFileSync('xz', ['-dc'], { input: Buffer.concat(chunks) }).equals(text.subarray(0, 2000)));
  });
});

describe('errors leave the input intact and no output behind', () => {
  const good = () => execFileSync('xz', ['-c'], { input: text });
  const cases = [
    ['a corrupt file', () => corpus.read('bad-1-check-crc32.xz'), 'Compressed data is corrupt',
      corpus.skipNote],
    ['a file damaged in its middle', () => {
      const bytes = good();
      bytes[Math.floor(bytes.length / 2)] ^= 0x55;
      return bytes;
    }, 'Compressed data is corrupt'],
    ['a truncated file', () => good().subarray(0, 5000), 'Unexpected end of input'],
    ['a file that is not .xz', () => Buffer.from('just some text\n'), 'File format not recognized'],
    ['an empty file', () => Buffer.alloc(0), 'File format not recognized'],
  ];
  for (const [name, make, message, skip = false] of cases) {
    test(name, { ...T, skip }, () => {
      const sub = freshDir();
      const bytes = make();
      write(sub, 'broken.xz', bytes);
      const run = kelvarin(['-d', 'broken.xz'], { cwd: sub });
      assert.equal(run.status, 1);
      assert.equal(run.stderr, `kelvarin: broken.xz: ${message}\n`);
      assert.deepEqual(fs.readdirSync(sub), ['broken.xz'], 'no partial output remains');
      assert.ok(fs.readFileSync(path.join(sub, 'broken.xz')).equals(bytes));

      const tested = kelvarin(['-t', 'broken.xz'], { cwd: sub });
      assert.equal(tested.status, 1);
      assert.equal(tested.stderr, `kelvarin: broken.xz: ${message}\n`);
    });
  }

  test('-t passes a good file and writes nothing', T, () => {
    const sub = freshDir();
    write(sub, 'good.xz', good());
    const run = kelvarin(['-t', 'good.xz'], { cwd: sub });
    assert.deepEqual([run.status, run.stderr, run.stdout.length], [0, '', 0]);
    assert.deepEqual(fs.readdirSync(sub), ['good.xz']);
  });

  test('a missing file is an error, and the other files are still done', T, () => {
    const sub = freshDir();
    write(sub, 'here.txt', text);
    const run = kelvarin(['-k', 'missing.txt', 'here.txt'], { cwd: sub });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'kelvarin: missing.txt: No such file or directory\n');
    assert.ok(fs.existsSync(path.join(sub, 'here.txt.xz')));
  });

  test('a memory limit too low for the file', T, () => {
    const sub = freshDir();
    write(sub, 'data.xz', good());
    const run = kelvarin(['-d', '--memlimit=1KiB', 'data.xz'], { cwd: sub });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'kelvarin: data.xz: Memory usage limit reached\n' +
      'kelvarin: 1 MiB of memory is required. The limit is 1024 B.\n');
    assert.deepEqual(fs.readdirSync(sub), ['data.xz']);
  });

  test('an interrupted compression removes its partial output', T, async () => {
    const sub = freshDir();
    const big = sampleText(24 * 1024 * 1024, 7);
    write(sub, 'big.txt', big);
    const child = spawn(process.execPath, [BIN, '-6', 'big.txt'], { cwd: sub, stdio: 'ignore' });
    let status = null;
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      status = { code, signal };
      resolve(status);
    }));
    // Wait for the first compressed bytes on disk, then interrupt.
    const output = path.join(sub, 'big.txt.xz');
    while (status === null && (!fs.existsSync(output) || fs.statSync(output).size === 0)) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    child.kill('SIGINT');
    const { signal } = await exited;
    assert.equal(signal, 'SIGINT', 'still running when interrupted');
    assert.deepEqual(fs.readdirSync(sub), ['big.txt']);
    assert.ok(fs.readFileSync(path.join(sub, 'big.txt')).equals(big));
  });
});

describe('warnings: files that are skipped', () => {
  const cases = [
    ['compressing a file that already ends in .xz', ['already.xz'], 'already.xz: File already has `.xz\' suffix, skipping'],
    ['compressing a .txz file', ['already.txz'], 'already.txz: File already has `.txz\' suffix, skipping'],
    ['decompressing a file without the suffix', ['-d', 'plain'], 'plain: Filename has an unknown suffix, skipping'],
    ['a directory', ['folder'], 'folder: Is a directory, skipping'],
    ['a symbolic link', ['link'], 'link: Is a symbolic link, skipping'],
    ['a named pipe', ['pipe'], 'pipe: Not a regular file, skipping'],
    ['a file with another hard link', ['linked'], 'linked: Input file has more than one hard link, skipping'],
  ];

  function setUp() {
    const sub = freshDir();
    write(sub, 'already.xz', 'x');
    write(sub, 'already.txz', 'x');
    // A real .xz file, so that only its name is wrong for decompressing.
    write(sub, 'plain', execFileSync('xz', ['-c'], { input: 'x' }));
    write(sub, 'linked', 'x');
    fs.linkSync(path.join(sub, 'linked'), path.join(sub, 'other-name'));
    fs.mkdirSync(path.join(sub, 'folder'));
    fs.symlinkSync('plain', path.join(sub, 'link'));
    execFileSync('mkfifo', [path.join(sub, 'pipe')]);
    return sub;
  }

  for (const [name, args, message] of cases) {
    test(name, T, () => {
      const sub = setUp();
      const before = fs.readdirSync(sub).sort();
      const run = kelvarin(args, { cwd: sub });
      assert.equal(run.status, 2);
      assert.equal(run.stderr, `kelvarin: ${message}\n`);
      assert.deepEqual(fs.readdirSync(sub).sort(), before, 'nothing created or removed');
    });
  }

  test('-q hides the warning but keeps the status; an error outranks a warning', T, () => {
    const sub = setUp();
    const quiet = kelvarin(['-q', 'folder'], { cwd: sub });
    assert.deepEqual([quiet.status, quiet.stderr], [2, '']);
    const both = kelvarin(['folder', 'missing'], { cwd: sub });
    assert.equal(both.status, 1);
    assert.match(both.stderr, /folder: Is a directory, skipping\n.*missing: No such file or directory\n/s);
    const silent = kelvarin(['-qq', 'missing'], { cwd: sub });
    assert.deepEqual([silent.status, silent.stderr], [1, '']);
  });

  test('-f compresses through a symbolic link and keeps the link target', T, () => {
    const sub = setUp();
    const run = kelvarin(['-f', 'link'], { cwd: sub });
    assert.equal(run.status, 0, run.stderr);
    const target = fs.readFileSync(path.join(sub, 'plain'));
    assert.ok(execFileSync('xz', ['-dc', path.join(sub, 'link.xz')]).equals(target));
  });
});

describe('terminals', () => {
  // Standard input is refused in its turn where compressed data would come from a terminal,
  // and the run goes on; only compressed output bound for a terminal stops it before any file,
  // with the pointer to --help. Each row runs as xz runs it, under script(1).
  const rows = [['-d'], ['-t'], ['-l'], ['-d', '-', '-'], ['-dc', '-', 'a.xz'], ['-lv', '-', 'a.xz'],
    [], ['-c', 'a'], ['-', 'a.xz']];
  for (const args of rows) {
    test(`${args.join(' ') || '(no arguments)'} on a terminal says what xz says`, T, () => {
      const outcomes = ['xz', 'kelvarin'].map((program) => {
        const sub = freshDir();
        write(sub, 'a', 'hello\n');
        write(sub, 'a.xz', execFileSync('xz', ['-c'], { input: 'hello\n' }));
        const run = program === 'kelvarin' ? kelvarinOnTerminal(args, { cwd: sub })
          : spawnSync('script', ['-qec', ['xz', ...args].map(shellWord).join(' '), '/dev/null'],
            { cwd: sub, input: '' });
        const output = (program === 'kelvarin' ? run.output : run.stdout.toString())
          .replace(new RegExp(`^${program}: |\`${program} --help'`, 'gm'),
            (found) => found.replace(program, 'PROGRAM'));
        return { status: run.status, output };
      });
      assert.deepEqual(outcomes[1], outcomes[0]);
    });
  }

  test('compressed data is not written to a terminal', T, () => {
    const sub = freshDir();
    write(sub, 'data.txt', text.subarray(0, 100));
    const run = kelvarinOnTerminal(['-c', 'data.txt'], { cwd: sub });
    assert.equal(run.status, 1);
    assert.match(run.output, /^kelvarin: Compressed data cannot be written to a terminal\r?\n/);
    assert.match(run.output, /Try `kelvarin --help' for more information/);
  });

  test('compressed data is not read from a terminal', T, () => {
    const run = kelvarinOnTerminal(['-d'], { redirect: '> /dev/null' });
    assert.equal(run.status, 1);
    assert.match(run.output, /kelvarin: Compressed data cannot be read from a terminal/);
  });

  test('what was decoded before an error is on the terminal before the error, as from xz', T, () => {
    const sub = freshDir();
    const long = Buffer.from(Array.from({ length: 400000 }, (_, i) => `${i}\n`).join(''));
    const packed = execFileSync('xz', ['-c'], { input: long, maxBuffer: 1 << 26 });
    write(sub, 'cut.xz', packed.subarray(0, packed.length >> 1));
    const run = kelvarinOnTerminal(['-dc', 'cut.xz'], { cwd: sub });
    const reference = spawnSync('script', ['-qec', 'xz -dc cut.xz', '/dev/null'], { cwd: sub, input: '',
      maxBuffer: 1 << 26 });
    assert.equal(run.status, 1);
    assert.ok(run.output.endsWith('kelvarin: cut.xz: Unexpected end of input\r\n'), run.output.slice(-200));
    assert.equal(run.output.replaceAll('kelvarin: ', 'xz: '), reference.stdout.toString());
  });

  test('a redirected standard output is fine on a terminal', T, () => {
    const sub = freshDir();
    write(sub, 'data.txt', text.subarray(0, 100));
    const run = kelvarinOnTerminal(['-c', 'data.txt'], { cwd: sub, redirect: '> out.xz' });
    assert.equal(run.status, 0, run.output);
    assert.ok(execFileSync('xz', ['-dc', path.join(sub, 'out.xz')]).equals(text.subarray(0, 100)));
  });
});

// File names are bytes, which need not be valid UTF-8: "caf\xe9" (Latin-1) is not
// "caf\xef\xbf\xbd" (the UTF-8 of U+FFFD, which stands for a byte that is not valid UTF-8).
const latin1Name = Buffer.from('caf\xe9', 'latin1');
const replacementName = Buffer.from('caf\ufffd');
const utf8Name = Buffer.from('café');
const bytesOf = (...parts) => Buffer.concat(parts.map((part) => Buffer.from(part)));

describe('file names as bytes', () => {
  test('names read and written back unchanged, valid UTF-8 as its plain text', () => {
    const cases = [
      ['6361667e', 'caf~'], ['636166c3a9', 'café'], ['636166efbfbd', 'caf\ufffd'],
      ['f09f9880', '\u{1f600}'], ['636166e9', null], ['e282', null], ['eda080', null],
      ['c0af', null], ['f4908080', null], ['f09f9880e9', null], ['ff2f', null], ['', ''],
    ];
    for (const [hex, text] of cases) {
      const bytes = Buffer.from(hex, 'hex');
      const name = nameFromBytes(bytes);
      assert.equal(nameBytes(name).toString('hex'), hex, hex);
      if (text !== null) assert.equal(name, text, hex);
    }
    // Distinct bytes make distinct names.
    assert.notEqual(nameFromBytes(latin1Name), nameFromBytes(replacementName));
  });

  test('suffixes are appended and stripped as bytes', () => {
    const name = (bytes) => nameFromBytes(Buffer.from(bytes, 'latin1'));
    const cases = [
      [['caf\xe9', 'compress'], 'caf\xe9.xz'],
      [['caf\xe9.xz', 'decompress'], 'caf\xe9'],
      [['caf\xe9', 'compress', '.\xe9'], 'caf\xe9.\xe9'],
      // A suffix that ends inside a UTF-8 character: "ab\xc3\xa9" is "abé" as text.
      [['ab\xc3\xa9', 'decompress', '\xa9'], 'ab\xc3'],
      [['caf\xe9.txz', 'decompress'], 'caf\xe9.tar'],
    ];
    for (const [[input, mode, suffix], expected] of cases) {
      const naming = outputName(name(input), mode, suffix === undefined ? null : name(suffix));
      assert.equal(nameBytes(naming.name).toString('latin1'), expected, input);
    }
  });

  test('the command line\'s bytes are used only where they are the same words', () => {
    const argv = ['-k', 'caf\ufffd', ''];
    const line = (...words) => () => Buffer.concat(words.map((word) => bytesOf(word, '\0')));
    const cases = [
      ['node and the script first', line('node', '--stack-size=900', 'bin/k.js', '-k', latin1Name, ''),
        { names: ['-k', nameFromBytes(latin1Name), ''], exact: true }],
      ['the same bytes as Node read', line('node', 'k.js', '-k', replacementName, ''),
        { names: argv, exact: true }],
      ['overwritten by a process title', line('title'), { names: argv, exact: false }],
      ['other words', line('node', 'k.js', '-c', latin1Name, ''), { names: argv, exact: false }],
      ['unreadable', () => { throw new Error('ENOENT'); }, { names: argv, exact: false }],
    ];
    for (const [label, read, expected] of cases) {
      assert.deepEqual(commandLineNames(argv, read), expected, label);
    }
    // Valid UTF-8 arguments are exact as Node read them; the command line is not read at all.
    const never = () => assert.fail('read the command line');
    assert.deepEqual(commandLineNames(['café'], never), { names: ['café'], exact: true });
  });

  // Runs `program` in `cwd` with arguments given as bytes. Node passes a child's arguments as
  // UTF-8 text, so other bytes reach it only through the shell's printf.
  function runWithBytes(program, args, { cwd, input, nodeOptions = [] }) {
    const words = args.map((arg) => `"$(printf '${[...Buffer.from(arg)]
      .map((byte) => `\\${byte.toString(8).padStart(3, '0')}`).join('')}')"`);
    const command = program === 'xz' ? ['xz'] : [process.execPath, ...nodeOptions, BIN];
    const run = spawnSync('sh', ['-c', `exec ${command.map(shellWord).join(' ')} ${words.join(' ')}`],
      { cwd, input: input === undefined ? Buffer.alloc(0) : input, timeout: 60_000 });
    const sameName = (bytes) => bytes.toString('latin1')
      .replace(new RegExp(`^${program}: `, 'gm'), 'PROGRAM: ');
    return { status: run.status, stdout: sameName(run.stdout), stderr: sameName(run.stderr) };
  }

  // The files of `sub` by the bytes of their names (as Latin-1 text, one character per byte).
  function filesOf(sub) {
    return fs.readdirSync(sub, { encoding: 'buffer' }).map((name) => [name.toString('latin1'),
      fs.readFileSync(bytesOf(sub, '/', name)).toString('base64')]).sort();
  }

  const packedLatin1 = execFileSync('xz', ['-c'], { input: 'latin-1\n' });
  const bothNames = [[latin1Name, 'latin-1\n'], [replacementName, 'U+FFFD\n']];
  const rows = [
    ['compressing a Latin-1 name leaves the U+FFFD one beside it', bothNames, [latin1Name]],
    ['compressing the U+FFFD name leaves the Latin-1 one', bothNames, [replacementName]],
    ['decompressing a Latin-1 name', [[bytesOf(latin1Name, '.xz'), packedLatin1],
      [bytesOf(replacementName, '.xz'), packedLatin1]], ['-d', bytesOf(latin1Name, '.xz')]],
    ['a missing name in a message', bothNames, ['-k', bytesOf('nope', latin1Name)]],
    ['an existing output in a message', [...bothNames, [bytesOf(latin1Name, '.xz'), 'old']], [latin1Name]],
    ['-v prints the name', bothNames, ['-vk', latin1Name]],
    ['-S of bytes', bothNames, ['-S', Buffer.from('.\xe9', 'latin1'), latin1Name]],
    ['-S that ends inside a UTF-8 character', [[utf8Name, packedLatin1]],
      ['-d', '-S', Buffer.from([0xa9]), utf8Name]],
    ['-lv of a Latin-1 name', [[bytesOf(latin1Name, '.xz'), packedLatin1]],
      ['-lv', bytesOf(latin1Name, '.xz')]],
    ['--files0 of UTF-8 and Latin-1 names', [...bothNames, [utf8Name, 'utf-8\n']], ['-k', '--files0'],
      bytesOf(utf8Name, '\0', latin1Name, '\0')],
    ['--files of UTF-8 and Latin-1 names', [...bothNames, [utf8Name, 'utf-8\n']], ['-k', '--files'],
      bytesOf(utf8Name, '\n', latin1Name, '\n')],
    ['-l --files of a UTF-8 name', [[bytesOf(utf8Name, '.xz'), packedLatin1]], ['-l', '--files'],
      bytesOf(utf8Name, '.xz\n')],
  ];
  for (const [label, contents, args, input] of rows) {
    test(`${label}, as xz`, T, () => {
      const outcomes = ['xz', 'kelvarin'].map((program) => {
        const sub = freshDir();
        for (const [name, content] of contents) {
          const file = bytesOf(sub, '/', name);
          fs.writeFileSync(file, content);
          fs.utimesSync(file, 1600000000, 1600000000);
        }
        return { ...runWithBytes(program, args, { cwd: sub, input }), files: filesOf(sub) };
      });
      assert.deepEqual(outcomes[1], outcomes[0]);
    });
  }

  test('without the command line\'s bytes, a name with U+FFFD is refused and nothing is touched', T, () => {
    // A process title overwrites the command line that Linux shows.
    const sub = freshDir();
    for (const [name, content] of bothNames) fs.writeFileSync(bytesOf(sub, '/', name), content);
    const before = filesOf(sub);
    const run = runWithBytes('kelvarin', [latin1Name], { cwd: sub, nodeOptions: ['--title=kelvarin-test'] });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^PROGRAM: caf\xef\xbf\xbd: .*U\+FFFD.*\n$/);
    assert.deepEqual(filesOf(sub), before);
  });
});

// Times that a double of seconds does not hold to the microsecond. Node passes fs.futimes
// seconds as a double, which the libuv of Node 20 and 22 truncates to whole microseconds and
// that of Node 24 does not, so the output keeps each time to the microsecond, with what the
// runtime keeps of the nanoseconds below it (xz keeps all of them).
describe('the output\'s times', () => {
  const times = ['1700000000.000001000', '1.000001000', '1700000000.999999999',
    '1700000000.123456789', '1700000000.350021000', '-1.999999500', '-0.000000500'];
  for (const time of times) {
    test(`${time} s`, T, () => {
      const sub = freshDir();
      const input = write(sub, 'data', 'times\n');
      execFileSync('touch', ['-d', `@${time}`, input]);
      const { atimeNs, mtimeNs } = fs.statSync(input, { bigint: true });
      const floor = (ns) => ns - (((ns % 1000n) + 1000n) % 1000n);
      assert.equal(kelvarin(['-k', 'data'], { cwd: sub }).status, 0);
      const output = fs.statSync(path.join(sub, 'data.xz'), { bigint: true });
      assert.deepEqual([floor(output.atimeNs), floor(output.mtimeNs)],
        [floor(atimeNs), floor(mtimeNs)]);
    });
  }
});

test('a dangling symbolic link in the output\'s place is reported, not followed', T, () => {
  // The output is opened with O_EXCL, so whatever holds its name is never written through.
  const sub = freshDir();
  write(sub, 'data.txt', 'x');
  fs.symlinkSync(path.join(sub, 'elsewhere'), path.join(sub, 'data.txt.xz'));
  const run = kelvarin(['data.txt'], { cwd: sub });
  assert.equal(run.status, 1);
  assert.equal(run.stderr, 'kelvarin: data.txt.xz: File exists\n');
  assert.equal(fs.existsSync(path.join(sub, 'elsewhere')), false);
  assert.equal(fs.readFileSync(path.join(sub, 'data.txt'), 'utf8'), 'x');
});

describe('output of many coding windows', () => {
  // 6 MiB of text: the decoder's output spans several 1 MiB windows, so the loop both starts
  // windows afresh and goes back to the start of one its reader has taken in.
  const large = sampleText(6 * 1024 * 1024, 3);
  const packed = execFileSync('xz', ['-c', '-0'], { input: large, maxBuffer: 1 << 26 });

  test('arrives whole in a file, on a pipe, from standard input and under -t', T, () => {
    const sub = freshDir();
    write(sub, 'large.xz', packed);
    const toFile = kelvarin(['-dk', 'large.xz'], { cwd: sub });
    assert.equal(toFile.status, 0, toFile.stderr);
    assert.ok(fs.readFileSync(path.join(sub, 'large')).equals(large));
    const toPipe = kelvarin(['-dc', 'large.xz'], { cwd: sub });
    assert.ok(toPipe.stdout.equals(large));
    const fromStdin = kelvarin(['-d'], { cwd: sub, input: packed });
    assert.ok(fromStdin.stdout.equals(large));
    assert.deepEqual(kelvarin(['-t', 'large.xz'], { cwd: sub }).status, 0);
    const compressed = kelvarin(['-c', '-0'], { cwd: sub, input: large });
    assert.ok(execFileSync('xz', ['-dc'], { input: compressed.stdout, maxBuffer: 1 << 26 }).equals(large));
  });

  // A reader that pauses between reads holds the tool's writes back; the output windows it
  // goes on to fill must not be ones whose bytes have yet to reach the reader.
  for (const [name, args, check] of [
    ['decompressing', ['-dc', 'large.xz'], (out) => out.equals(large)],
    ['compressing', ['-c', '-0', 'large'],
      (out) => execFileSync('xz', ['-dc'], { input: out, maxBuffer: 1 << 26 }).equals(large)],
  ]) {
    test(`${name} to a slow reader gives the same bytes`, T, async () => {
      const sub = freshDir();
      write(sub, 'large.xz', packed);
      write(sub, 'large', large);
      const child = spawn(process.execPath, [BIN, ...args], { cwd: sub, stdio: ['ignore', 'pipe', 'pipe'] });
      const chunks = [];
      child.stdout.on('data', (chunk) => {
        chunks.push(chunk);
        child.stdout.pause();
        setTimeout(() => child.stdout.resume(), 2);
      });
      const [code] = await new Promise((resolve) => child.on('close', (...result) => resolve(result)));
      assert.equal(code, 0);
      assert.ok(check(Buffer.concat(chunks)));
    });
  }
});
