// The command line's messages and its exit status: every error and warning the tool prints goes
// through here, with the name the program was run as, so that one place decides what is shown
// and what the process finally returns.
'use strict';

const { nameBytes, systemMessage } = require('./files.js');

const kExitSuccess = 0;
const kExitError = 1;
const kExitWarning = 2;

// xz's levels of verbosity: -q lowers the level from the default, -v raises it.
const kVerbosityError = 1;
const kVerbosityWarning = 2;

// The pointer to --help that follows a usage error, under the name the program was run as.
function tryHelpLine(program) {
  return `${program}: Try \`${program} --help' for more information.\n`;
}

// Prints messages with the program's name and keeps the exit status: an error outranks a warning.
// -q hides warnings and notes, -qq errors too; the exit status is kept either way. With -Q a
// warning leaves the exit status alone.
class Messages {
  constructor(stderr, { quietness = 0, verbosity = 0, noWarn = false } = {}, program = 'kelvarin') {
    this.stderr = stderr;
    this.program = program;
    this.level = kVerbosityWarning - quietness + verbosity;
    this.noWarn = noWarn;
    this.status = kExitSuccess;
  }

  // A message is written as bytes: the file names in it are printed as the bytes they are.
  show(text, level) {
    if (this.level >= level) this.stderr.write(nameBytes(`${this.program}: ${text}\n`));
  }

  error(text) {
    this.status = kExitError;
    this.show(text, kVerbosityError);
  }

  warning(text) {
    if (this.status === kExitSuccess && !this.noWarn) this.status = kExitWarning;
    this.show(text, kVerbosityWarning);
  }

  // A notice at the level of warnings that does not change the exit status, such as fewer
  // threads than asked for.
  note(text) {
    this.show(text, kVerbosityWarning);
  }

  // An error that ends the run: each line is printed, and the status is an error's.
  fatal(lines) {
    for (const line of lines) this.error(line);
  }

  // The pointer to --help that follows a usage error.
  tryHelp() {
    if (this.level >= kVerbosityError) {
      this.stderr.write(tryHelpLine(this.program));
    }
  }
}

// System errors that can strike in the middle of coding, besides those that name a syscall.
const kSystemCodes = new Set(['ENOSPC', 'EIO', 'EPIPE', 'EDQUOT', 'EFBIG']);

// The message for an error met while coding: liblzma's verdicts and system errors in xz's words.
function codingMessage(error) {
  if (error.syscall !== undefined || kSystemCodes.has(error.code)) {
    const side = { read: 'Read error: ', write: 'Write error: ' }[error.kelvarinSide] || '';
    return `${side}${systemMessage(error)}`;
  }
  return error.message;
}

// The messages for a coding error under `name`: xz's words, and for a memory usage limit the
// line that names the memory needed where it is known.
function reportCodingError(messages, name, error) {
  messages.error(`${name}: ${codingMessage(error)}`);
  if (error.detail !== undefined) messages.error(error.detail);
}

module.exports = { Messages, reportCodingError, tryHelpLine, kExitError };
