// The command line's driver: reads the settings, then compresses, decompresses, tests or lists
// each file in turn. Opening and removing files lives in file-io.js, the coding in coder.js,
// and every message and the exit status in messages.js.
'use strict';

const fs = require('node:fs');
const { parseCommandLine } = require('./args');
const { UsageError, SetupError } = require('../errors');
const { outputName, systemMessage } = require('./files');
const { Progress } = require('./progress');
const { prepare, encoderSettings, decoderThreads, encoderThreads } = require('./coder');
const fileIo = require('./file-io');
const { Messages, reportCodingError, kExitError } = require('./messages');

const kStdinName = '(stdin)';

class Runner {
  constructor(settings, io, messages) {
    this.settings = settings;
    this.io = io;
    this.messages = messages;
    // The encoder's settings, made once for all files when compressing.
    this.encoder = null;
    // The sink over standard output, shared by every file written there.
    this.stdout = undefined;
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
      compress: this.settings.mode === 'compress',
      read: () => ({ bytesIn: counts.bytesIn, bytesOut: counts.bytesOut }),
    });
  }

  // Begins coding `input` under `name`: the Job, or null once the refusal has been reported.
  async begin(name, input, file = null) {
    try {
      return await prepare(this.settings, this.encoder, input, file);
    } catch (error) {
      this.reportFailure(name, error);
      return null;
    }
  }

  warnUnchecked(name, job) {
    if (job.uncheckedWarning) {
      this.messages.warning(`${name}: Unsupported type of integrity check; not verifying file integrity`);
    }
  }

  // A coding error under `name`. A reader of standard output that went away ends the process by
  // SIGPIPE, as it ends xz.
  reportFailure(name, error) {
    if (error.code === 'EPIPE' && error.kelvarinSide === 'write') fileIo.dieBySignal('SIGPIPE');
    reportCodingError(this.messages, name, error);
  }

  // Codes `input` into standard output (or nothing, for -t).
  async codeToStdout(name, input, totalIn, position, file = null) {
    const job = await this.begin(name, input, file);
    if (job === null) return;
    this.warnUnchecked(name, job);
    const counts = { bytesIn: 0, bytesOut: 0 };
    const sink = this.settings.mode === 'test' ? null : this.stdoutSink();
    try {
      await job.run(sink, counts, this.progressFor(name, position, totalIn, counts));
    } catch (error) {
      this.reportFailure(name, error);
    }
  }

  stdoutSink() {
    if (this.stdout === undefined) this.stdout = new fileIo.StreamSink(this.io.stdout);
    return this.stdout;
  }

  async runFile(name, position) {
    const s = this.settings;
    const toStdout = s.stdout || s.mode === 'test';
    const removesInput = !toStdout && !s.keep;
    const opened = await fileIo.openInput(name, { regularOnly: !toStdout,
      followLinks: toStdout || s.force, force: s.force, removesInput }, this.messages);
    if (opened === null) return;
    const { fd, info } = opened;
    const regular = info.isFile ? fd : null;
    try {
      if (toStdout) {
        await this.codeToStdout(name, fileIo.fileReader(fd), info.size, position, regular);
        return;
      }
      const job = await this.begin(name, fileIo.fileReader(fd), regular);
      if (job === null) return;
      const naming = outputName(name, s.mode, s.suffix);
      if (naming.warning) {
        this.messages.warning(`${name}: ${naming.warning}`);
        return;
      }
      await this.codeToFile(name, job, info, naming.name, removesInput, position);
    } finally {
      await fileIo.fdCalls.close(fd);
    }
  }

  // Writes the output file next to the input: it is flushed to disk before the input is
  // removed, and removed itself if anything fails, so that one of the two is always complete.
  async codeToFile(name, job, info, target, removesInput, position) {
    const s = this.settings;
    const output = await fileIo.createOutput(target, s.force, this.messages);
    if (output === null) return;
    this.warnUnchecked(name, job);
    const counts = { bytesIn: 0, bytesOut: 0 };
    let failure = null;
    try {
      const sink = new fileIo.FileSink(output, s.sparse && s.mode === 'decompress');
      await job.run(sink, counts, this.progressFor(name, position, info.size, counts));
    } catch (error) {
      failure = error;
    }
    if (failure !== null) this.reportFailure(name, failure);
    const complete = await fileIo.finishOutput(output, target, info,
      { failed: failure !== null, durable: removesInput }, this.messages);
    if (complete && removesInput) await fileIo.removeInput(name, info, s.force, this.messages);
  }

  async list(names) {
    // Writes lines out; while the output is full, returns a promise of its room, for a listing
    // that has more lines to make.
    const writeLines = (stdout, lines) => {
      if (stdout.write(`${lines.join('\n')}\n`)) return undefined;
      return new Promise((resolve) => {
        const done = () => {
          stdout.off('drain', done);
          stdout.off('close', done);
          resolve();
        };
        stdout.on('drain', done);
        stdout.on('close', done);
      });
    };
    // Loaded only here, like the help text: start-up time counts for every run.
    const { Lister } = require('./list');
    const lister = new Lister({
      verbosity: this.settings.verbosity,
      robot: this.settings.robot,
      fileCount: this.settings.files.length,
      write: (lines) => writeLines(this.io.stdout, lines),
    });
    for await (const name of names) {
      let fd = null;
      try {
        const stats = fs.statSync(name);
        if (stats.isDirectory()) {
          lister.skip(name);
          this.messages.warning(`${name}: Is a directory, skipping`);
          continue;
        }
        if (!stats.isFile()) {
          lister.skip(name);
          this.messages.warning(`${name}: Not a regular file, skipping`);
          continue;
        }
        fd = fs.openSync(name, 'r');
        await lister.add(name, fd);
      } catch (error) {
        lister.skip(name);
        this.messages.error(`${name}: ${error.syscall ? systemMessage(error) : error.message}`);
      } finally {
        if (fd !== null) fs.closeSync(fd);
      }
    }
    lister.finish();
  }

  // The names to process: those on the command line, then those read from --files or --files0.
  async* names(listText) {
    yield* this.settings.files;
    if (listText === null) return;
    const { name, delimiter } = this.settings.filesFrom;
    const shown = name === '-' ? kStdinName : name;
    const entries = listText.split(delimiter);
    const unterminated = entries.pop();
    for (const entry of entries) {
      if (delimiter === '\n' && entry.includes('\0')) {
        this.messages.error(`${shown}: Null character found when reading filenames; maybe you ` +
          "meant to use `--files0' instead of `--files'?");
        return;
      }
      if (entry !== '') yield entry;
    }
    if (unterminated !== '') {
      this.messages.error(`${shown}: Unexpected end of input when reading filenames`);
    }
  }

  // The text of the --files list, or null without one.
  async readList() {
    const from = this.settings.filesFrom;
    if (from === null) return null;
    try {
      if (from.name !== '-') return fs.readFileSync(from.name, 'latin1');
      const chunks = [];
      for await (const chunk of this.io.stdin) chunks.push(chunk);
      return Buffer.concat(chunks).toString('latin1');
    } catch (error) {
      throw new SetupError([`${from.name}: ${systemMessage(error)}`]);
    }
  }

  async run() {
    const s = this.settings;
    if (s.robot && s.mode !== 'list') {
      throw new SetupError(['Compression and decompression with --robot are not supported yet.']);
    }
    if (s.mode === 'compress') this.encoder = encoderSettings(s, this.messages);
    const listText = await this.readList();
    if (s.mode === 'list') {
      if (s.files.includes('-') || (s.files.length === 0 && s.filesFrom === null)) {
        throw new SetupError(['--list does not support reading from standard input']);
      }
      await this.list(this.names(listText));
      return this.messages.status;
    }
    if (s.files.length === 0 && s.filesFrom === null) this.settings = { ...s, files: ['-'] };
    const usesStdin = this.settings.files.includes('-');
    const writesStdout = s.mode !== 'test' && (s.stdout || usesStdin);
    if (s.mode === 'compress' && writesStdout && this.io.stdoutIsTerminal) {
      this.messages.error('Compressed data cannot be written to a terminal');
      this.messages.tryHelp();
      return kExitError;
    }
    if (s.mode !== 'compress' && usesStdin && this.io.stdinIsTerminal) {
      this.messages.error('Compressed data cannot be read from a terminal');
      this.messages.tryHelp();
      return kExitError;
    }
    let position = 0;
    for await (const name of this.names(listText)) {
      position++;
      if (name !== '-') {
        await this.runFile(name, position);
      } else if (s.filesFrom !== null && s.filesFrom.name === '-') {
        this.messages.error('Cannot read data from standard input when reading filenames from ' +
          'standard input');
      } else {
        await this.codeToStdout(kStdinName, fileIo.readerOf(this.io.stdin), 0, position);
      }
    }
    return this.messages.status;
  }
}

// What runs instead of any file when one of these options came first: the texts of -h, -H, -V
// and --info-memory.
function immediateText(settings) {
  const texts = require('./help');
  if (settings.immediate === 'info-memory') return texts.infoMemoryText(settings);
  if (settings.immediate === 'long-help') return texts.helpText({ long: true });
  if (settings.immediate === 'help') return texts.helpText({ long: false });
  return texts.versionText();
}

// The worker pool's threads: one for the file reads and writes while coding runs on the main
// thread, and one more for each block decoded at once.
function poolSize(settings) {
  if (settings.mode === 'decompress' || settings.mode === 'test') {
    return decoderThreads(settings) + 1;
  }
  // One thread per slot of the block encoder and no more: a pool thread that finishes a block
  // is then the one that takes the next block of the same encoder, whose state is still in
  // that core's caches, where a spare thread would take every block to another core. The reads
  // and writes wait for a block to end, which their small share of the time allows.
  return encoderThreads(settings);
}

// `io` names the standard streams, whether each is a terminal and the environment, so tests
// can run this in-process.
async function main(argv, io) {
  let settings;
  try {
    settings = parseCommandLine(argv, io.env || {});
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    for (const line of error.lines) io.stderr.write(`kelvarin: ${line}\n`);
    if (error.tryHelp) io.stderr.write("kelvarin: Try `kelvarin --help' for more information.\n");
    return kExitError;
  }
  if (settings.immediate !== null) {
    io.stdout.write(immediateText(settings));
    return 0;
  }
  if (io.setPoolSize !== undefined) io.setPoolSize(poolSize(settings));
  const messages = new Messages(io.stderr, settings);
  const runner = new Runner(settings, io, messages);
  fileIo.startSignalCleanup();
  try {
    return await runner.run();
  } catch (error) {
    if (!(error instanceof SetupError)) throw error;
    messages.fatal(error.lines);
    return kExitError;
  } finally {
    fileIo.stopSignalCleanup();
  }
}

module.exports = { main };
