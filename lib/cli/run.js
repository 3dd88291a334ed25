// The command line's driver: reads the settings, then compresses, decompresses, tests or lists
// each file in turn. Opening and removing files lives in file-io.js, the coding in file-coding.js,
// and every message and the exit status in messages.js.
'use strict';

const fs = require('node:fs');
const { parseCommandLine } = require('./args.js');
const { UsageError, SetupError } = require('../errors.js');
const { Messages, reportCodingError, tryHelpLine, kExitError } = require('./messages.js');
const { nameBytes, nameFromBytes, commandLineNames, splitBytes, outputName, systemMessage } =
  require('./files.js');

// The modules of coding, of files and of the progress display are loaded when a mode needs
// them, not before the options are read: start-up time counts for every run, and --help or
// --version need none of them.
const lazy = (name) => {
  let loaded = null;
  return () => {
    if (loaded === null) loaded = require(name);
    return loaded;
  };
};
const load = {
  fileCoding: lazy('./file-coding.js'),
  fileIo: lazy('./file-io.js'),
  progress: lazy('./progress.js'),
};

const kStdinName = '(stdin)';
const kStdoutName = '(stdout)';
// What a "-" on the command line stands for among the names to process. A "-" read from a list
// of names is a file of that name, as in xz.
const kStdinEntry = Symbol('standard input');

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
    return new (load.progress().Progress)({
      // The name is printed as its bytes, as in every message.
      output: { write: (text) => this.io.stderr.write(nameBytes(text)) },
      terminal: this.io.stderrIsTerminal,
      verbose: this.settings.verbosity > 0,
      name,
      position,
      count: this.fileCount(),
      totalIn,
      compress: this.settings.mode === 'compress',
      read: () => ({ bytesIn: counts.bytesIn, bytesOut: counts.bytesOut }),
    });
  }

  // Begins coding `input` under `name`: its FileCoding, or null once the refusal has
  // been reported.
  async begin(name, input, file = null) {
    try {
      return await load.fileCoding().prepare(this.settings, this.encoder, input, file);
    } catch (error) {
      this.reportFailure(name, error);
      return null;
    }
  }

  warnUnchecked(name, coding) {
    if (coding.uncheckedWarning) {
      this.messages.warning(`${name}: Unsupported type of integrity check; not verifying file integrity`);
    }
  }

  // A coding error under `name`. A reader of standard output that went away ends the process by
  // SIGPIPE, as it ends xz.
  reportFailure(name, error) {
    if (error.code === 'EPIPE' && error.kelvarinSide === 'write') load.fileIo().dieBySignal('SIGPIPE');
    reportCodingError(this.messages, name, error);
  }

  // Codes `input` into standard output (or nothing, for -t). A failed write is reported under
  // the output's name, "(stdout)", as xz reports it.
  async codeToStdout(name, input, totalIn, position, file = null) {
    const coding = await this.begin(name, input, file);
    if (coding === null) return;
    this.warnUnchecked(name, coding);
    const counts = { bytesIn: 0, bytesOut: 0 };
    const sink = this.settings.mode === 'test' ? null : this.stdoutSink();
    try {
      await coding.run(sink, counts, this.progressFor(name, position, totalIn, counts));
    } catch (error) {
      // What was coded before the error goes out before the error is told, as xz writes it:
      // on a terminal the two meet.
      if (sink !== null) await this.io.stdout.drained();
      this.reportFailure(error.kelvarinSide === 'write' ? kStdoutName : name, error);
    }
  }

  // The number of files to process, or 0 where a list of names leaves it unknown, as xz counts
  // them for the "(2/3)" of each file's heading.
  fileCount() {
    return this.settings.filesFrom === null ? this.settings.files.length : 0;
  }

  stdoutSink() {
    if (this.stdout === undefined) this.stdout = new (load.fileIo().StdoutSink)(this.io.stdout);
    return this.stdout;
  }

  async runFile(name, position) {
    const s = this.settings;
    const toStdout = s.stdout || s.mode === 'test';
    const removesInput = !toStdout && !s.keep;
    const fileIo = load.fileIo();
    const opened = await fileIo.openInput(name, { regularOnly: !toStdout,
      followLinks: toStdout || s.force, force: s.force, removesInput }, this.messages);
    if (opened === null) return;
    const { fd, info } = opened;
    const regular = info.isFile ? { fd, size: info.size } : null;
    try {
      if (toStdout) {
        await this.codeToStdout(name, fileIo.fileReader(fd), info.size, position, regular);
        return;
      }
      const coding = await this.begin(name, fileIo.fileReader(fd), regular);
      if (coding === null) return;
      const naming = outputName(name, s.mode, s.suffix);
      if (naming.warning) {
        this.messages.warning(`${name}: ${naming.warning}`);
        return;
      }
      await this.codeToFile(name, coding, info, naming.name, removesInput, position);
    } finally {
      await fileIo.fdCalls.close(fd);
    }
  }

  // Writes the output file next to the input: it is flushed to disk before the input is
  // removed, and removed itself if anything fails, so that one of the two is always complete.
  async codeToFile(name, coding, info, target, removesInput, position) {
    const s = this.settings;
    const fileIo = load.fileIo();
    const output = await fileIo.createOutput(target, s.force, this.messages);
    if (output === null) return;
    this.warnUnchecked(name, coding);
    const counts = { bytesIn: 0, bytesOut: 0 };
    let failure = null;
    try {
      const sink = new fileIo.FileSink(output, s.sparse && s.mode === 'decompress');
      await coding.run(sink, counts, this.progressFor(name, position, info.size, counts));
    } catch (error) {
      failure = error;
    }
    // A failed write is reported under the output's name, as xz reports it.
    if (failure !== null) this.reportFailure(failure.kelvarinSide === 'write' ? target : name, failure);
    const complete = await fileIo.finishOutput(output, target, info,
      { failed: failure !== null, durable: removesInput }, this.messages);
    if (complete && removesInput) await fileIo.removeInput(name, info, s.force, this.messages);
  }

  // Makes the listing of -l, to which list() adds each file.
  startListing() {
    const stdout = new TextOutput(this.io.stdout);
    // Loaded only here, like the help text: start-up time counts for every run.
    const { Lister } = require('./list');
    const lister = new Lister({
      verbosity: this.settings.verbosity,
      robot: this.settings.robot,
      fileCount: this.fileCount(),
      write: (lines) => stdout.write(`${lines.join('\n')}\n`),
    });
    return { stdout, lister };
  }

  finishListing({ stdout, lister }) {
    lister.finish();
    stdout.finish(this.messages);
  }

  // Lists the file `name`, or says why not.
  async list({ lister }, name) {
    let fd = null;
    try {
      const stats = fs.statSync(nameBytes(name));
      if (stats.isDirectory()) {
        lister.skip(name);
        this.messages.warning(`${name}: Is a directory, skipping`);
        return;
      }
      if (!stats.isFile()) {
        lister.skip(name);
        this.messages.warning(`${name}: Not a regular file, skipping`);
        return;
      }
      fd = fs.openSync(nameBytes(name), 'r');
      await lister.add(name, fd);
    } catch (error) {
      lister.skip(name);
      this.messages.error(`${name}: ${error.syscall ? systemMessage(error) : error.message}`);
    } finally {
      if (fd !== null) fs.closeSync(fd);
    }
  }

  // The names to process: those on the command line, then those read from --files or --files0,
  // whose bytes are taken as they are.
  async* names(list) {
    for (const name of this.settings.files) yield name === '-' ? kStdinEntry : name;
    if (list === null) return;
    const { name, delimiter } = this.settings.filesFrom;
    const shown = name === '-' ? kStdinName : name;
    const entries = splitBytes(list, delimiter.charCodeAt(0));
    const unterminated = entries.pop();
    for (const entry of entries) {
      if (delimiter === '\n' && entry.includes(0)) {
        this.messages.error(`${shown}: Null character found when reading filenames; maybe you ` +
          "meant to use `--files0' instead of `--files'?");
        return;
      }
      if (entry.length > 0) yield nameFromBytes(entry);
    }
    if (unterminated.length > 0) {
      this.messages.error(`${shown}: Unexpected end of input when reading filenames`);
    }
  }

  // The bytes of the --files list, or null without one.
  async readList() {
    const from = this.settings.filesFrom;
    if (from === null) return null;
    try {
      if (from.name !== '-') return fs.readFileSync(nameBytes(from.name));
      const chunks = [];
      for await (const chunk of this.io.stdin()) chunks.push(chunk);
      return Buffer.concat(chunks);
    } catch (error) {
      throw new SetupError([`${from.name}: ${systemMessage(error)}`]);
    }
  }

  // Standard input named by "-", in its turn among the files, as xz takes it: refused where it
  // is a terminal that compressed data would come from, or where the list of names comes from
  // it too, and by --list always.
  async standardInput(position, listing) {
    const s = this.settings;
    if (s.mode === 'compress' ? this.io.stdoutIsTerminal : this.io.stdinIsTerminal) {
      this.messages.error(`Compressed data cannot be ${s.mode === 'compress' ? 'written to'
        : 'read from'} a terminal`);
    } else if (s.filesFrom !== null && s.filesFrom.name === '-') {
      this.messages.error('Cannot read data from standard input when reading filenames from ' +
        'standard input');
    } else if (listing !== null) {
      listing.lister.skipStandardInput(kStdinName);
      this.messages.error('--list does not support reading from standard input');
    } else {
      await this.codeToStdout(kStdinName, load.fileIo().readerOf(this.io.stdin()), 0, position);
    }
  }

  async run() {
    const s = this.settings;
    if (s.robot && s.mode !== 'list') {
      throw new SetupError(['Compression and decompression with --robot are not supported yet.']);
    }
    if (s.mode === 'compress') this.encoder = load.fileCoding().encoderSettings(s, this.messages);
    const list = await this.readList();
    if (s.files.length === 0 && s.filesFrom === null) this.settings = { ...s, files: ['-'] };
    const { files } = this.settings;
    // Compressed output that can only go to a terminal stops the run before any file, with the
    // pointer to --help; otherwise standard input is refused in its turn.
    if (s.mode === 'compress' && (s.stdout || (files.length === 1 && files[0] === '-')) &&
        this.io.stdoutIsTerminal) {
      this.messages.error('Compressed data cannot be written to a terminal');
      this.messages.tryHelp();
      return kExitError;
    }
    const listing = s.mode === 'list' ? this.startListing() : null;
    let position = 0;
    for await (const name of this.names(list)) {
      position++;
      if (name === kStdinEntry) await this.standardInput(position, listing);
      else if (listing !== null) await this.list(listing, name);
      else await this.runFile(name, position);
    }
    if (listing !== null) this.finishListing(listing);
    return this.messages.status;
  }
}

// What runs instead of any file when one of these options came first: the texts of -h, -H, -V
// and --info-memory. The help's usage line names the program as it was run.
function immediateText(settings, program) {
  const texts = require('./help.js');
  if (settings.immediate === 'info-memory') return texts.infoMemoryText(settings);
  if (settings.immediate === 'long-help') return texts.helpText({ long: true, program });
  if (settings.immediate === 'help') return texts.helpText({ long: false, program });
  return texts.versionText(settings);
}

// The worker pool's threads: one for the file reads and writes while coding runs on the main
// thread, one each for a read of standard input and a write to standard output (on a terminal
// or a socket either can wait as long as the other end pleases, and must not hold up the other;
// a shell's pipe waits in the event loop instead), and one more for each block decoded at once.
function poolSize(settings) {
  const ioThreads = 3;
  if (settings.mode === 'decompress' || settings.mode === 'test') {
    return decodingThreads(settings) + ioThreads;
  }
  // Compression with threads: one pool thread per slot of the block encoder, so that a thread
  // that finishes a block is the one that takes the next block of the same encoder, whose state
  // is still in that core's caches, where a spare thread would take every block to another
  // core. Reading standard input gets two threads of its own besides, for the read and for the
  // write to standard output where either is on the pool: the other end of either can wait as
  // long as it pleases.
  // A flush timeout takes compression to one thread (encoderSettings).
  const threads = load.fileCoding().encoderThreads(settings);
  if ((threads > 1 || settings.threadsForced) && settings.flushTimeout === 0) {
    const readsStdin = settings.files.includes('-') ||
      (settings.files.length === 0 && settings.filesFrom === null);
    return threads + (readsStdin ? 2 : 0);
  }
  return ioThreads;
}

// The pool's threads for decoding. libuv starts all of them with the pool and joins them all at
// exit, which costs more than decoding a small file takes; so unless -T chose a count, there
// are no more of them than the regular files named hold MiB, the most that any of them decodes
// with. Input of unknown size (standard input, a pipe, a list of names) gets them all.
function decodingThreads(settings) {
  const { decoderThreads } = load.fileCoding();
  if (settings.filesFrom !== null || settings.files.length === 0) return decoderThreads(settings);
  let total = 0;
  for (const name of settings.files) {
    if (name === '-') return decoderThreads(settings);
    try {
      const stats = fs.statSync(nameBytes(name));
      if (!stats.isFile()) return decoderThreads(settings);
      total += stats.size;
    } catch {
      // A file that cannot be read is reported when its turn comes; it needs no thread.
    }
  }
  return decoderThreads(settings, total);
}

// Text for standard output, such as a listing or --help, written as it comes, on this thread as
// xz writes it: the text is small beside coded data, and a run that writes only text then never
// starts the worker pool. A failed write is reported once, when the text is done, in xz's words;
// a reader that went away ends the process by SIGPIPE, as it ends xz.
class TextOutput {
  constructor(output) {
    this.output = output;
    this.failure = null;
  }

  write(text) {
    if (this.failure !== null) return;
    try {
      this.output.writeSync(nameBytes(text));
    } catch (error) {
      this.failure = error;
    }
  }

  // Reports a failure through `messages`. Returns whether all went out.
  finish(messages) {
    if (this.failure === null) return true;
    if (this.failure.code === 'EPIPE') load.fileIo().dieBySignal('SIGPIPE');
    messages.error(`Writing to standard output failed: ${systemMessage(this.failure)}`);
    return false;
  }
}

// `io` holds the standard streams (stdio.js), whether each is a terminal, the environment and
// the name the program was run as, which chooses the mode for `unxz` and `xzcat` and begins
// every message.
async function main(argv, io) {
  const program = io.program || 'kelvarin';
  let settings;
  try {
    settings = parseCommandLine(exactArguments(argv), io.env || {}, program);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    for (const line of error.lines) io.stderr.write(nameBytes(`${program}: ${line}\n`));
    if (error.tryHelp) io.stderr.write(tryHelpLine(program));
    return kExitError;
  }
  const messages = new Messages(io.stderr, settings, program);
  if (settings.immediate !== null) {
    const stdout = new TextOutput(io.stdout);
    stdout.write(immediateText(settings, program));
    return stdout.finish(messages) ? 0 : kExitError;
  }
  if (io.setPoolSize !== undefined) io.setPoolSize(poolSize(settings));
  const runner = new Runner(settings, io, messages);
  const fileIo = load.fileIo();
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

// The arguments with the bytes of names that are not valid UTF-8 (see commandLineNames). Where
// those bytes cannot be had, an argument with U+FFFD is refused before anything is done: it may
// stand for other bytes, and would then name another file.
function exactArguments(argv) {
  const { names, exact } = commandLineNames(argv);
  const unknown = exact ? undefined : names.find((name) => name.includes('\ufffd'));
  if (unknown !== undefined) {
    throw new UsageError([`${unknown}: The argument holds U+FFFD, which stands for bytes that ` +
      'are not valid UTF-8, and the bytes of the command line cannot be read']);
  }
  return names;
}

module.exports = { main };
