// The command line's driver: reads the settings, then compresses, decompresses, tests or lists
// each file in turn, with xz's rules for names, overwriting, removal and exit status.
'use strict';

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const { promisify } = require('node:util');
const { pipeline } = require('node:stream/promises');
const native = require('../binding');
const options = require('../options');
const errors = require('../errors');
const { parseCommandLine, UsageError } = require('./args');
const { outputName, inputRefusal, systemMessage } = require('./files');
const { Progress } = require('./progress');

const STDIN_NAME = '(stdin)';
const READ_CHUNK = 1024 * 1024;

// The coding loop's windows. Output goes out in views of 1 MiB Buffers. When less than a
// quarter of the current one is left, the loop starts again at its beginning if the output has
// taken in everything written so far (its writableLength is 0, so no view is still held), and
// takes a fresh Buffer otherwise: reused memory spares a page fault per 4 KiB of output. The
// encoder takes its input in 256 KiB steps so that, even at -9e, the loop yields to the event
// loop (for signals and the progress line) a few times a second.
const OUT_WINDOW = 1024 * 1024;
const ENCODE_IN_WINDOW = 256 * 1024;
// The loop lets the event loop run once at least this long has passed since it last did.
const YIELD_MS = 20;
const { LZMA_OK, LZMA_STREAM_END, LZMA_RUN, LZMA_FINISH, LZMA_FORMAT_ERROR } = native;

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The descriptor calls in promise form. Plain descriptors, not FileHandles: a FileHandle's
// close() waits for the streams made from it, which end only when they close it themselves.
const fdCalls = Object.fromEntries(
  ['open', 'close', 'fchown', 'fchmod', 'futimes', 'fsync'].map((name) => [name, promisify(fs[name])]),
);

// Streams over descriptors that this file opens and closes itself. A destroyed fs stream closes
// its descriptor even with autoClose off, so their close is replaced by nothing: the descriptor
// stays valid for the metadata calls and is closed exactly once, below.
const keepOpen = (fd, callback) => callback();

function fileReader(fd) {
  return fs.createReadStream(null, { fd, highWaterMark: READ_CHUNK, autoClose: false,
    fs: { read: fs.read, close: keepOpen } });
}

function fileWriter(fd) {
  return fs.createWriteStream(null, { fd, autoClose: false,
    fs: { write: fs.write, writev: fs.writev, close: keepOpen } });
}

const EXIT_ERROR = 1;
const EXIT_WARNING = 2;

// Prints messages with the program's name and keeps the exit status: an error outranks a warning.
// -q hides warnings and -qq errors too; the exit status is kept either way.
class Reporter {
  constructor(stderr, quietness) {
    this.stderr = stderr;
    this.quietness = quietness;
    this.status = 0;
  }

  error(text) {
    this.status = EXIT_ERROR;
    if (this.quietness < 2) this.stderr.write(`kelvarin: ${text}\n`);
  }

  warning(text) {
    if (this.status === 0) this.status = EXIT_WARNING;
    if (this.quietness < 1) this.stderr.write(`kelvarin: ${text}\n`);
  }
}

// System errors that can strike in the middle of coding, besides those that name a syscall.
const SYSTEM_CODES = new Set(['ENOSPC', 'EIO', 'EPIPE', 'EDQUOT', 'EFBIG']);

// The message for an error met while coding: liblzma's verdicts and system errors in xz's words.
function codingMessage(error) {
  if (error.syscall !== undefined || SYSTEM_CODES.has(error.code)) {
    const side = { read: 'Read error: ', write: 'Write error: ' }[error.kelvarinSide] || '';
    return `${side}${systemMessage(error)}`;
  }
  return error.message;
}

// Tags an error with the side of the pipeline it came from, for the message above.
function markSide(stream, side) {
  stream.on('error', (error) => {
    if (error && typeof error === 'object' && error.kelvarinSide === undefined) {
      error.kelvarinSide = side;
    }
  });
  return stream;
}

// Gives the output the input's owner where allowed, its permission bits and its times. When
// the group cannot be copied, group and others get only what both had, so no one gains access.
async function copyMetadata(fd, stats) {
  await fdCalls.fchown(fd, stats.uid, -1).catch(() => {});
  let mode = stats.mode & 0o777;
  try {
    await fdCalls.fchown(fd, -1, stats.gid);
  } catch {
    const shared = ((stats.mode & 0o070) >> 3) & (stats.mode & 0o007);
    mode = (stats.mode & 0o700) | (shared << 3) | shared;
  }
  await fdCalls.fchmod(fd, mode);
  await fdCalls.futimes(fd, stats.atimeMs / 1000, stats.mtimeMs / 1000);
}

class Runner {
  constructor(settings, io) {
    this.settings = settings;
    this.io = io;
    this.reporter = new Reporter(io.stderr, settings.quietness);
    // Set while a file's output is being written, so that a signal can remove it.
    this.pendingOutput = null;
  }

  get compress() {
    return this.settings.mode === 'compress';
  }

  // The native stream for this run's mode and options, checked by the API's own validators.
  openCoder() {
    const s = this.settings;
    const settings = this.compress
      ? options.encoderOptions({ preset: s.preset, extreme: s.extreme, check: s.check,
        threads: s.threads })
      : options.decoderOptions({ memlimit: s.memlimit });
    try {
      return new native.LZMA(this.compress ? native.STREAM_ENCODE : native.STREAM_DECODE,
        settings.native);
    } catch (error) {
      throw errors.fromSetupError(error);
    }
  }

  // The coding loop, as an async generator of output chunks for `output` (a Writable, or null
  // when the chunks are dropped): each step runs with codeSync on this thread. Nothing else in
  // the process needs the event loop meanwhile, and a step on the worker pool would cost a trip
  // there and back and fresh caches on another core each time, while reads still run ahead on
  // the pool. `counts.coder.bytesWritten` and `counts.bytesOut` follow the bytes in and out.
  async* codingSteps(input, output, counts) {
    const state = counts.coder;
    const coder = this.openCoder();
    const inWindow = this.compress ? ENCODE_IN_WINDOW : Infinity;
    let out = Buffer.allocUnsafe(OUT_WINDOW);
    let outOffset = 0;
    let lastTurn = Date.now();
    const step = (flush, chunk, position, length) => {
      if ((out.length - outOffset) * 4 < OUT_WINDOW) {
        if (output !== null && output.writableLength > 0) out = Buffer.allocUnsafe(OUT_WINDOW);
        outOffset = 0;
      }
      const [ret, inLeft, outLeft] = coder.codeSync(flush, chunk, position, length, out, outOffset);
      if (ret !== LZMA_OK && ret !== LZMA_STREAM_END) throw errors.codingError(ret);
      const written = out.length - outOffset - outLeft;
      const view = written > 0 ? out.subarray(outOffset, outOffset + written) : null;
      outOffset += written;
      state.bytesWritten += length - inLeft;
      counts.bytesOut += written;
      return { ret, consumed: length - inLeft, filled: outLeft === 0, view };
    };
    const mayYield = async () => {
      if (Date.now() - lastTurn >= YIELD_MS) {
        await nextTurn();
        lastTurn = Date.now();
      }
    };
    let inputSeen = false;
    try {
      for await (const chunk of input) {
        if (chunk.length === 0) continue;
        inputSeen = true;
        // Steps until the chunk is consumed and the last output window was not filled; a step
        // with no input then still gives out what liblzma holds back.
        let position = 0;
        let filled = false;
        while (position < chunk.length || filled) {
          const length = Math.min(chunk.length - position, inWindow);
          const result = step(LZMA_RUN, length > 0 ? chunk : null, position, length);
          position += result.consumed;
          filled = result.filled;
          if (result.view !== null) yield result.view;
          await mayYield();
        }
      }
      // An empty file is not an .xz file, as `xz -d` says.
      if (!this.compress && !inputSeen) throw errors.codingError(LZMA_FORMAT_ERROR);
      for (;;) {
        const result = step(LZMA_FINISH, null, 0, 0);
        if (result.view !== null) yield result.view;
        if (result.ret === LZMA_STREAM_END) return;
        await mayYield();
      }
    } finally {
      coder.close();
    }
  }

  // Codes `input` into `output` (a Writable, or null to discard it, for -t). `counts` is filled
  // as the bytes go; the progress display reads it.
  async code(input, output, counts, progress) {
    counts.coder = { bytesWritten: 0 };
    const steps = this.codingSteps(markSide(input, 'read'), output, counts);
    // Reading the chunks is what drives the coding; -t then drops them.
    const discard = async (source) => {
      for await (const chunk of source) void chunk;
    };
    progress.start();
    try {
      if (output === null) {
        await pipeline(steps, discard);
      } else {
        await pipeline(steps, markSide(output, 'write'), { end: output !== this.io.stdout });
      }
    } catch (error) {
      progress.fail();
      throw error;
    }
    progress.finish();
  }

  progressFor(name, position, totalIn, counts) {
    return new Progress({
      output: this.io.stderr,
      terminal: this.io.stderrIsTerminal,
      verbose: this.settings.verbosity > 0,
      name,
      position,
      count: this.settings.files.length,
      totalIn,
      compress: this.compress,
      read: () => ({ bytesIn: counts.coder ? counts.coder.bytesWritten : 0, bytesOut: counts.bytesOut }),
    });
  }

  async runStdin(position) {
    const counts = { bytesOut: 0, coder: null };
    const output = this.settings.mode === 'test' ? null : this.io.stdout;
    try {
      await this.code(this.io.stdin, output, counts, this.progressFor(STDIN_NAME, position, 0, counts));
    } catch (error) {
      if (error.code === 'EPIPE') throw error;
      this.reporter.error(`${STDIN_NAME}: ${codingMessage(error)}`);
    }
  }

  async runFile(name, position) {
    const s = this.settings;
    const toStdout = s.stdout || s.mode === 'test';
    const removesInput = !toStdout && !s.keep;
    let linkStats;
    let stats;
    try {
      linkStats = await fsp.lstat(name);
      stats = linkStats.isSymbolicLink() ? await fsp.stat(name) : linkStats;
    } catch (error) {
      this.reporter.error(`${name}: ${systemMessage(error)}`);
      return;
    }
    const refusal = inputRefusal(linkStats, stats, { force: s.force, toStdout, removesInput });
    if (refusal !== null) {
      this.reporter.warning(`${name}: ${refusal}`);
      return;
    }
    let target = null;
    if (!toStdout) {
      const naming = outputName(name, s.mode);
      if (naming.warning) {
        this.reporter.warning(`${name}: ${naming.warning}`);
        return;
      }
      target = naming.name;
    }

    let input;
    try {
      input = await fdCalls.open(name, 'r');
    } catch (error) {
      this.reporter.error(`${name}: ${systemMessage(error)}`);
      return;
    }
    try {
      if (target === null) {
        await this.codeFileTo(name, input, stats, s.mode === 'test' ? null : this.io.stdout, position);
      } else {
        await this.codeFileToFile(name, input, stats, target, removesInput, position);
      }
    } finally {
      await fdCalls.close(input);
    }
  }

  async codeFileTo(name, input, stats, output, position) {
    const counts = { bytesOut: 0, coder: null };
    const reader = fileReader(input);
    try {
      await this.code(reader, output, counts, this.progressFor(name, position, stats.size, counts));
    } catch (error) {
      if (error.code === 'EPIPE') throw error;
      this.reporter.error(`${name}: ${codingMessage(error)}`);
    }
  }

  // Writes the output file next to the input. The output is created exclusively, so nothing
  // existing is overwritten unless -f removed it first; it is flushed to disk before the input is
  // removed, and removed itself if anything fails, so that one of the two is always complete.
  async codeFileToFile(name, input, stats, target, removesInput, position) {
    if (this.settings.force) {
      try {
        await fsp.unlink(target);
      } catch (error) {
        if (error.code !== 'ENOENT') {
          this.reporter.error(`${target}: Cannot remove: ${systemMessage(error)}`);
          return;
        }
      }
    }
    let output;
    try {
      const { O_WRONLY, O_CREAT, O_EXCL } = fs.constants;
      output = await fdCalls.open(target, O_WRONLY | O_CREAT | O_EXCL, 0o600);
    } catch (error) {
      this.reporter.error(`${target}: ${systemMessage(error)}`);
      return;
    }
    this.pendingOutput = target;
    const counts = { bytesOut: 0, coder: null };
    const reader = fileReader(input);
    const writer = fileWriter(output);
    let failure = null;
    try {
      await this.code(reader, writer, counts, this.progressFor(name, position, stats.size, counts));
    } catch (error) {
      failure = `${name}: ${codingMessage(error)}`;
    }
    if (failure === null) {
      try {
        await copyMetadata(output, stats);
        if (removesInput) await fdCalls.fsync(output);
      } catch (error) {
        failure = `${target}: ${systemMessage(error)}`;
      }
    }
    try {
      await fdCalls.close(output);
    } catch (error) {
      failure = failure || `${target}: ${systemMessage(error)}`;
    }
    if (failure !== null) {
      await fsp.unlink(target).catch(() => {});
      this.pendingOutput = null;
      this.reporter.error(failure);
      return;
    }
    this.pendingOutput = null;
    if (removesInput) {
      try {
        await fsp.unlink(name);
      } catch (error) {
        this.reporter.error(`${name}: Cannot remove: ${systemMessage(error)}`);
      }
    }
  }

  async list() {
    const files = this.settings.files;
    if (files.length === 0 || files.includes('-')) {
      this.reporter.error('--list does not support reading from standard input');
      return;
    }
    // Loaded only here, like the help text below: start-up time counts for every run.
    const { Lister } = require('./list');
    const lister = new Lister({
      verbosity: this.settings.verbosity,
      robot: this.settings.robot,
      fileCount: files.length,
      write: (lines) => this.io.stdout.write(`${lines.join('\n')}\n`),
    });
    for (const name of files) {
      let fd = null;
      try {
        const stats = fs.statSync(name);
        if (stats.isDirectory()) {
          lister.skip(name);
          this.reporter.warning(`${name}: Is a directory, skipping`);
          continue;
        }
        if (!stats.isFile()) {
          lister.skip(name);
          this.reporter.warning(`${name}: Not a regular file, skipping`);
          continue;
        }
        fd = fs.openSync(name, 'r');
        lister.add(name, fd);
      } catch (error) {
        lister.skip(name);
        this.reporter.error(`${name}: ${error.syscall ? systemMessage(error) : error.message}`);
      } finally {
        if (fd !== null) fs.closeSync(fd);
      }
    }
    lister.finish();
  }

  async run() {
    const s = this.settings;
    if (s.mode === 'list') {
      await this.list();
      return this.reporter.status;
    }
    const files = s.files.length === 0 ? ['-'] : s.files;
    const usesStdin = files.includes('-');
    const writesStdout = s.mode !== 'test' && (s.stdout || usesStdin);
    if (s.mode === 'compress' && writesStdout && this.io.stdoutIsTerminal) {
      this.reporter.error('Compressed data cannot be written to a terminal');
      this.io.stderr.write("kelvarin: Try `kelvarin --help' for more information.\n");
      return EXIT_ERROR;
    }
    if (s.mode !== 'compress' && usesStdin && this.io.stdinIsTerminal) {
      this.reporter.error('Compressed data cannot be read from a terminal');
      this.io.stderr.write("kelvarin: Try `kelvarin --help' for more information.\n");
      return EXIT_ERROR;
    }
    this.settings = { ...s, files };
    try {
      for (let i = 0; i < files.length; i++) {
        if (files[i] === '-') await this.runStdin(i + 1);
        else await this.runFile(files[i], i + 1);
      }
    } catch (error) {
      // The reader of standard output went away; like xz killed by SIGPIPE, stop quietly.
      if (error.code === 'EPIPE') return EXIT_ERROR;
      throw error;
    }
    return this.reporter.status;
  }

  // On SIGINT or SIGTERM, the partial output goes before the process does.
  removePendingOutput() {
    if (this.pendingOutput !== null) {
      try {
        fs.unlinkSync(this.pendingOutput);
      } catch {
        // Already gone, or never created; nothing else to clean.
      }
    }
  }
}

// `io` names the standard streams and whether each is a terminal, so tests can run this in-process.
async function main(argv, io) {
  let settings;
  try {
    settings = parseCommandLine(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    for (const line of error.lines) io.stderr.write(`kelvarin: ${line}\n`);
    if (error.tryHelp) io.stderr.write("kelvarin: Try `kelvarin --help' for more information.\n");
    return EXIT_ERROR;
  }
  if (settings.help || settings.version) {
    const { helpText, versionText } = require('./help');
    io.stdout.write(settings.help ? helpText() : versionText());
    return 0;
  }
  const runner = new Runner(settings, io);
  const onSignal = (signal) => {
    runner.removePendingOutput();
    process.removeListener('SIGINT', onSignal);
    process.removeListener('SIGTERM', onSignal);
    process.kill(process.pid, signal);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    return await runner.run();
  } finally {
    process.removeListener('SIGINT', onSignal);
    process.removeListener('SIGTERM', onSignal);
  }
}

module.exports = { main };
