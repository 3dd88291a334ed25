// Names and words shared by compression, decompression and testing: file names as bytes, output
// names from suffixes, and system errors in xz's words.
'use strict';

const { isUtf8 } = require('node:buffer');
const fs = require('node:fs');
const path = require('node:path');

// A file name is bytes, which need not be valid UTF-8. The tool carries each name as a string
// that holds the name's valid UTF-8 as text and each other byte as a lone surrogate, U+DC80 to
// U+DCFF for the bytes 0x80 to 0xFF (the "surrogateescape" of Python's file names): the string
// gives back the exact bytes for the file system and for messages, and a valid name is its own
// plain text. No well-formed text holds such a lone surrogate, so nothing else is mistaken for a
// byte.
const kEscapeBase = 0xdc00;
const kEscaped = /[\udc80-\udcff]/u;
const kEscapedRuns = /([\udc80-\udcff]+)/u;

// How many bytes the UTF-8 sequence at `at` takes, or 0 where the bytes there are not one: the
// well-formed sequences of the Unicode standard, without overlong forms or surrogates.
function sequenceLength(bytes, at) {
  const lead = bytes[at];
  let length;
  let low = 0x80;
  let high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
  else return 0;
  if (lead === 0xe0) low = 0xa0;
  else if (lead === 0xed) high = 0x9f;
  else if (lead === 0xf0) low = 0x90;
  else if (lead === 0xf4) high = 0x8f;
  if (at + length > bytes.length || bytes[at + 1] < low || bytes[at + 1] > high) return 0;
  for (let i = at + 2; i < at + length; i++) {
    if (bytes[i] < 0x80 || bytes[i] > 0xbf) return 0;
  }
  return length;
}

// The name for the bytes `bytes`, as described above.
function nameFromBytes(bytes) {
  if (isUtf8(bytes)) return bytes.toString('utf8');
  let name = '';
  let textStart = 0;
  for (let at = 0; at < bytes.length;) {
    if (bytes[at] < 0x80) {
      at++;
      continue;
    }
    const length = sequenceLength(bytes, at);
    if (length > 0) {
      at += length;
      continue;
    }
    name += bytes.toString('utf8', textStart, at) + String.fromCharCode(kEscapeBase + bytes[at]);
    at++;
    textStart = at;
  }
  return name + bytes.toString('utf8', textStart);
}

// The bytes of the name `name`: what the file system is given and what messages print.
function nameBytes(name) {
  if (!kEscaped.test(name)) return Buffer.from(name);
  const parts = name.split(kEscapedRuns).map((part, i) => (i % 2 === 0 ? Buffer.from(part)
    : Buffer.from(Array.from(part, (char) => char.charCodeAt(0) - kEscapeBase))));
  return Buffer.concat(parts);
}

// Node decodes the command line as UTF-8 and puts U+FFFD in place of bytes that are not, so that
// "caf\xe9" would name a file "caf\xef\xbf\xbd", perhaps another one. On Linux the process's
// own command line holds the bytes: node, its options and the script come first, then the
// arguments, so `argv` (the arguments) are its last words. They are taken from there only when
// each of those words decodes to its argument, which shows that they are the same words.
// Returns the arguments as names, and whether they are exact: where the bytes could not be had,
// an argument with U+FFFD may stand for other bytes.
function commandLineNames(argv, readCommandLine = () => fs.readFileSync('/proc/self/cmdline')) {
  if (!argv.some((arg) => arg.includes('\ufffd'))) return { names: argv, exact: true };
  let words;
  try {
    words = splitBytes(readCommandLine(), 0);
  } catch {
    return { names: argv, exact: false };
  }
  // Each word ends with a null byte, the last one too.
  const unterminated = words.pop();
  const tail = words.slice(words.length - argv.length);
  if (unterminated.length !== 0 || tail.length !== argv.length ||
      tail.some((word, i) => word.toString('utf8') !== argv[i])) {
    return { names: argv, exact: false };
  }
  return { names: tail.map(nameFromBytes), exact: true };
}

// `bytes` split at each `delimiter` byte: the pieces as views, the last one after the last
// delimiter (empty when the bytes end with one).
function splitBytes(bytes, delimiter) {
  const pieces = [];
  let start = 0;
  for (let end; (end = bytes.indexOf(delimiter, start)) !== -1; start = end + 1) {
    pieces.push(bytes.subarray(start, end));
  }
  pieces.push(bytes.subarray(start));
  return pieces;
}

// What the C library calls these errors; Node's own messages carry the syscall and path too.
const kSystemMessages = {
  ENOENT: 'No such file or directory',
  EACCES: 'Permission denied',
  EPERM: 'Operation not permitted',
  EEXIST: 'File exists',
  EISDIR: 'Is a directory',
  ENOTDIR: 'Not a directory',
  ENOSPC: 'No space left on device',
  EDQUOT: 'Disk quota exceeded',
  EROFS: 'Read-only file system',
  EIO: 'Input/output error',
  ELOOP: 'Too many levels of symbolic links',
  ENAMETOOLONG: 'File name too long',
  EMFILE: 'Too many open files',
  EFBIG: 'File too large',
  EPIPE: 'Broken pipe',
  EBADF: 'Bad file descriptor',
};

function systemMessage(error) {
  return kSystemMessages[error.code] || error.message;
}

const kSeparator = path.sep.charCodeAt(0);

// The bytes of `name` before those of `suffix`, or null when it does not end in them or is
// nothing else: a file named only ".xz", in any directory, has no suffix to strip. Both are
// Buffers, compared as bytes as xz compares them.
function stripSuffix(name, suffix) {
  if (name.length <= suffix.length || !name.subarray(name.length - suffix.length).equals(suffix)) {
    return null;
  }
  const rest = name.subarray(0, name.length - suffix.length);
  return rest[rest.length - 1] === kSeparator ? null : rest;
}

// What decompressing turns each known suffix into, in the order xz tries them.
const kDecompressedSuffixes = [['.xz', ''], ['.txz', '.tar'], ['.lzma', ''], ['.tlz', '.tar'],
  ['.lz', '']];

// The name the output gets, or a warning (the reason to skip the file) when it has none.
// Compressing appends .xz, or `suffix` (-S); decompressing strips a known suffix (.txz and .tlz
// become .tar), or else `suffix`.
function outputName(name, mode, suffix = null) {
  const bytes = nameBytes(name);
  const suffixBytes = suffix === null ? null : nameBytes(suffix);
  if (mode === 'compress') {
    for (const known of ['.xz', '.txz', ...(suffix === null ? [] : [suffix])]) {
      if (stripSuffix(bytes, nameBytes(known)) !== null) {
        return { warning: `File already has \`${known}' suffix, skipping` };
      }
    }
    return { name: nameFromBytes(Buffer.concat([bytes, suffixBytes || Buffer.from('.xz')])) };
  }
  for (const [known, replacement] of kDecompressedSuffixes) {
    const rest = stripSuffix(bytes, Buffer.from(known));
    if (rest !== null) return { name: nameFromBytes(Buffer.concat([rest, Buffer.from(replacement)])) };
  }
  const rest = suffix === null ? null : stripSuffix(bytes, suffixBytes);
  if (rest !== null) return { name: nameFromBytes(rest) };
  return { warning: 'Filename has an unknown suffix, skipping' };
}

module.exports = { outputName, systemMessage, nameFromBytes, nameBytes, commandLineNames,
  splitBytes };
