// The command line's messages and its exit status: every error and warning the tool prints goes
// through here, with the program's name, so that one place decides what is shown and what the
// process finally returns.
'use strict';

const { systemMessage } = require('./files');

const EXIT_SUCCESS = 0;
const EXIT_ERROR = 1;
const EXIT_WARNING = 2;

// Prints messages with the program's name and keeps the exit status: an error outranks a warning.
// -q hides warnings and -qq errors too; the exit status is kept either way.
class Messages {
  constructor(stderr, quietness) {
    this.stderr = stderr;
    this.quietness = quietness;
    this.status = EXIT_SUCCESS;
  }

  error(text) {
    this.status = EXIT_ERROR;
    if (this.quietness < 2) this.stderr.write(`kelvarin: ${text}\n`);
  }

  warning(text) {
    if (this.status === EXIT_SUCCESS) this.status = EXIT_WARNING;
    if (this.quietness < 1) this.stderr.write(`kelvarin: ${text}\n`);
  }

  // The pointer to --help that follows a usage error.
  tryHelp() {
    this.stderr.write("kelvarin: Try `kelvarin --help' for more information.\n");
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

module.exports = { Messages, codingMessage, EXIT_SUCCESS, EXIT_ERROR, EXIT_WARNING };
