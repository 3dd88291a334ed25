// kelvarin's main entry: one-shot and streaming .xz compression in the shape of Node's zlib,
// over the native module, which is exported unchanged as `native`.
'use strict';

const native = require('./binding');
const { xz, unxz, xzSync, unxzSync } = require('./oneshot');
const { Xz, Unxz, createXz, createUnxz } = require('./streams');
const { XzCompressionStream, XzDecompressionStream } = require('./web-streams');
const { listStreams, listStreamsFd } = require('./list-streams');
const { open } = require('./random-access');

// The native module's constants: everything it exports except the class and the functions.
const constants = Object.freeze(
  Object.fromEntries(
    Object.entries(native).filter(([, value]) => typeof value !== 'function'),
  ),
);

module.exports = {
  xz,
  unxz,
  xzSync,
  unxzSync,
  createXz,
  createUnxz,
  Xz,
  Unxz,
  XzCompressionStream,
  XzDecompressionStream,
  constants,
  native,
  parseFileIndex: native.parseFileIndex,
  isXZ: native.isXZ,
  versionString: native.versionString,
  versionNumber: native.versionNumber,
  easyEncoderMemusage: native.easyEncoderMemusage,
  easyDecoderMemusage: native.easyDecoderMemusage,
  listStreams,
  listStreamsFd,
  open,
};
