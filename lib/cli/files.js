// File handling shared by compression, decompression and testing: output names from suffixes,
// the checks that decide whether a file is processed at all, and system errors in xz's words.
'use strict';

const path = require('node:path');

// What the C library calls these errors; Node's own messages carry the syscall and path too.
const SYSTEM_MESSAGES = {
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
};

function systemMessage(error) {
  return SYSTEM_MESSAGES[error.code] || error.message;
}

// The name the output gets, or a warning (the reason to skip the file) when it has none.
// Compressing appends .xz; decompressing strips .xz, or turns .txz into .tar.
function outputName(name, mode) {
  const base = path.basename(name);
  if (mode === 'compress') {
    for (const suffix of ['.xz', '.txz']) {
      if (base.endsWith(suffix)) return { warning: `File already has \`${suffix}' suffix, skipping` };
    }
    return { name: `${name}.xz` };
  }
  if (base.length > 3 && base.endsWith('.xz')) return { name: name.slice(0, -3) };
  if (base.length > 4 && base.endsWith('.txz')) return { name: `${name.slice(0, -4)}.tar` };
  return { warning: 'Filename has an unknown suffix, skipping' };
}

// Whether an input file may be processed, from its lstat and stat: a warning when it is to be
// skipped, or null. Links and special files go through only where no file is created or removed.
function inputRefusal(linkStats, stats, { force, toStdout, removesInput }) {
  if (stats.isDirectory()) return 'Is a directory, skipping';
  if (linkStats.isSymbolicLink() && !force && !toStdout) return 'Is a symbolic link, skipping';
  if (!stats.isFile() && !toStdout) return 'Not a regular file, skipping';
  if (removesInput && stats.nlink > 1 && !force) {
    return `Input file has ${stats.nlink - 1} hard link${stats.nlink > 2 ? 's' : ''}, skipping`;
  }
  return null;
}

module.exports = { outputName, inputRefusal, systemMessage };
