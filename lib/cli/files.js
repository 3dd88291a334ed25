// Names and words shared by compression, decompression and testing: output names from suffixes,
// and system errors in xz's words.
'use strict';

const path = require('node:path');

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

// The part of `name` before `suffix`, or null when it does not end in it or is nothing else: a
// file named only ".xz", in any directory, has no suffix to strip.
function stripSuffix(name, suffix) {
  if (name.length <= suffix.length || !name.endsWith(suffix)) return null;
  const rest = name.slice(0, -suffix.length);
  return rest.endsWith(path.sep) ? null : rest;
}

// What decompressing turns each known suffix into, in the order xz tries them.
const kDecompressedSuffixes = [['.xz', ''], ['.txz', '.tar'], ['.lzma', ''], ['.tlz', '.tar'],
  ['.lz', '']];

// The name the output gets, or a warning (the reason to skip the file) when it has none.
// Compressing appends .xz, or `suffix` (-S); decompressing strips a known suffix (.txz and .tlz
// become .tar), or else `suffix`.
function outputName(name, mode, suffix = null) {
  if (mode === 'compress') {
    for (const known of ['.xz', '.txz', ...(suffix === null ? [] : [suffix])]) {
      if (stripSuffix(name, known) !== null) {
        return { warning: `File already has \`${known}' suffix, skipping` };
      }
    }
    return { name: `${name}${suffix === null ? '.xz' : suffix}` };
  }
  for (const [known, replacement] of kDecompressedSuffixes) {
    const rest = stripSuffix(name, known);
    if (rest !== null) return { name: rest + replacement };
  }
  const rest = suffix === null ? null : stripSuffix(name, suffix);
  if (rest !== null) return { name: rest };
  return { warning: 'Filename has an unknown suffix, skipping' };
}

module.exports = { outputName, systemMessage };
