// The package's entries: the names of require('kelvarin'), the ESM entry, kelvarin/promises,
// the frozen constants and the native module as it is.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const kelvarin = require('kelvarin');
const native = require('kelvarin/lib/binding');

const names = [
  'xz', 'unxz', 'xzSync', 'unxzSync', 'createXz', 'createUnxz', 'Xz', 'Unxz',
  'XzCompressionStream', 'XzDecompressionStream', 'constants', 'native', 'parseFileIndex',
  'isXZ', 'versionString', 'versionNumber', 'easyEncoderMemusage', 'easyDecoderMemusage',
  'listStreams',
];

test('the CommonJS entry has every name', () => {
  for (const name of names) assert.notEqual(kelvarin[name], undefined, name);
  assert.equal(kelvarin.native, native);
  for (const name of ['parseFileIndex', 'isXZ', 'versionString', 'versionNumber', 'easyEncoderMemusage', 'easyDecoderMemusage']) {
    assert.equal(kelvarin[name], native[name], name);
  }
  assert.equal(kelvarin.versionString(), native.LZMA_VERSION_STRING);
});

test('constants: the 62 constants of the native module, frozen', () => {
  const { constants } = kelvarin;
  assert.ok(Object.isFrozen(constants));
  assert.equal(Object.keys(constants).length, 62);
  for (const [key, value] of Object.entries(constants)) assert.equal(value, native[key], key);
  assert.equal(constants.LZMA, undefined);
});

test('the ESM entry gives the same named exports', { timeout: 10000 }, async () => {
  const esm = await import('kelvarin');
  for (const name of names) assert.equal(esm[name], kelvarin[name], name);
  const promises = await import('kelvarin/promises');
  assert.equal(promises.xz, require('kelvarin/promises').xz);
});

test('listStreams is re-exported and reads what xzSync writes', () => {
  const one = kelvarin.xzSync('abc');
  const list = kelvarin.listStreams(Buffer.concat([one, one]));
  assert.equal(list.streamCount, 2);
  assert.equal(list.uncompressedSize, 6);
});
