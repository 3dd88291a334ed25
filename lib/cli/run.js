// The command line's driver: reads the settings, then compresses, decompresses, tests or lists
// each file in turn. Opening and removing files lives in file-io.js, the coding loop in
// coder.js, and every message and the exit status in messages.js.
'use strict';

const fs = require('node:fs');
const { parseCommandLine, UsageError } = require('./args');
const { outputName, systemMessage } = require('./files');
const { Progress } = require('./progress');
const { code } = require('./coder');
const fileIo = require('./file-io');
const { Messages, codingMessage, EXIT_ERROR } = require('./messages');
const { listStreamsFd } = require('../list-streams');

const STDIN_NAME = '(stdin)';

class Runner {
  constructor(settings, io) {
    this.settings = settings;
    this.io = io;
    this.messages = new Messages(io.stderr, settings.quietness);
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
      read: () => ({ bytesIn: counts.coder ? counts.coder.bytesWritten : 0, bytesOut: counts.bytesOut }),
    });
  }

  // Codes `input` into standard output (or nothing, for -t); errors other than a closed
  // standard output are reported under `name`.
  async codeToStdout(name, input, totalIn, position) {
    const counts = { bytesOut: 0, coder: null };
    const output = this.settings.mode === 'test' ? null : this.io.stdout;
    try {
      await code(this.settings, { input, output, counts, endOutput: false,
        progress: this.progressFor(name, position, totalIn, counts) });
    } catch (error) {
      if (error.code === 'EPIPE') throw error;
      this.messages.error(`${name}: ${codingMessage(error)}`);
    }
  }

  async runFile(name, position) {
    const s = this.settings;
    const toStdout = s.stdout || s.mode === 'test';
    const removesInput = !toStdout && !s.keep;
    let target = null;
    const opened = await fileIo.openInput(name, { force: s.force, toStdout, removesInput },
      this.messages);
    if (opened === null) return;
    const { fd, stats } = opened;
    try {
      if (!toStdout) {
        const naming = outputName(name, s.mode);
        if (naming.warning) {
          this.messages.warning(`${name}: ${naming.warning}`);
          return;
        }
        target = naming.name;
      }
      if (target === null) {
        await this.codeToStdout(name, fileIo.fileReader(fd), stats.size, position);
      } else {
        await this.codeToFile(name, fd, stats, target, removesInput, position);
      }
    } finally {
      await fileIo.fdCalls.close(fd);
    }
  }

  // Writes the output file next to the input: it is flushed to disk before the input is
  // removed, and removed itself if anything fails, so that one of the two is always complete.
  async codeToFile(name, input, stats, target, removesInput, position) {
    const output = await fileIo.createOutput(target, this.settings.force, this.messages);
    if (output === null) return;
    const counts = { bytesOut: 0, coder: null };
    let failure = null;
    try {
      await code(this.settings, { input: fileIo.fileReader(input), output: fileIo.fileWriter(output),
        counts, endOutput: true, progress: this.progressFor(name, position, stats.size, counts) });
    } catch (error) {
      failure = `${name}: ${codingMessage(error)}`;
    }
    const complete = await fileIo.finishOutput(output, target, stats,
      { failure, durable: removesInput }, this.messages);
    if (complete && removesInput) await fileIo.removeInput(name, this.messages);
  }

  async list() {
    const files = this.settings.files;
    if (files.length === 0 || files.includes('-')) {
      this.messages.error('--list does not support reading from standard input');
      return;
    }
    // Loaded only here, like the help text: start-up time counts for every run.
    const { Lister } = require('./list');
    const lister = new Lister({
      verbose: this.settings.verbosity > 0,
      fileCount: files.length,
      write: (lines) => this.io.stdout.write(`${lines.join('\n')}\n`),
    });
    for (const name of files) {
      let fd = null;
      try {
        const stats = fs.statSync(name);
        if (stats.isDirectory()) {
          lister.skip();
          this.messages.warning(`${name}: Is a directory, skipping`);
          continue;
        }
        if (!stats.isFile()) {
          lister.skip();
          this.messages.warning(`${name}: Not a regular file, skipping`);
          continue;
        }
        fd = fs.openSync(name, 'r');
        lister.add(name, listStreamsFd(fd));
      } catch (error) {
        lister.skip();
        this.messages.error(`${name}: ${error.syscall ? systemMessage(error) : error.message}`);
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
      return this.messages.status;
    }
    const files = s.files.length === 0 ? ['-'] : s.files;
    const usesStdin = files.includes('-');
    const writesStdout = s.mode !== 'test' && (s.stdout || usesStdin);
    if (s.mode === 'compress' && writesStdout && this.io.stdoutIsTerminal) {
      this.messages.error('Compressed data cannot be written to a terminal');
      this.messages.tryHelp();
      return EXIT_ERROR;
    }
    if (s.mode !== 'compress' && usesStdin && this.io.stdinIsTerminal) {
      this.messages.error('Compressed data cannot be read from a terminal');
      this.messages.tryHelp();
      return EXIT_ERROR;
    }
    this.settings = { ...s, files };
    try {
      for (let i = 0; i < files.length; i++) {
        if (files[i] === '-') await this.codeToStdout(STDIN_NAME, this.io.stdin, 0, i + 1);
        else await this.runFile(files[i], i + 1);
      }
    } catch (error) {
      // The reader of standard output went away; like xz killed by SIGPIPE, stop quietly.
      if (error.code === 'EPIPE') return EXIT_ERROR;
      throw error;
    }
    return this.messages.status;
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
  const stopCleaning = fileIo.removeOutputOnSignals();
  try {
    return await runner.run();
  } finally {
    stopCleaning();
  }
}

module.exports = { main };
