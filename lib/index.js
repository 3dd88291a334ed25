// kelvarin's main entry: one-shot and streaming .xz compression in the shape of Node's zlib,
// over the native module, which is exported unchanged as `native`.
'use strict';

const native = require('./binding');
const { xz, unxz, xzSync, unxzSync } = require('./api/oneshot');
const { Xz, Unxz, createXz, createUnxz } = require('./api/streams');
const { XzCompressionStream, XzDecompressionStream } = require('./api/web-streams');
const { listStreams, listStreamsFd } = require('./api/list-streams');
const { open } = require('./api/random-access');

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
