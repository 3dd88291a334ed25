// The .xz container format: its constants, variable-length integers, stream headers and footers,
// indexes and block headers, each read and written, the LZMA2 facts that the block layer needs
// (dictionary sizes, chunk headers) and the CRC32. Every other file asks here and spells none of
// it out; where liblzma exports a figure, it is liblzma's, under the format's name. The parts
// live beside this file: container.js (constants, integers, stream headers and footers),
// stream-index.js (indexes), block.js (block headers and LZMA2) and crc32.js.
'use strict';

const container = require('./container');
const streamIndex = require('./stream-index');
const block = require('./block');
const { crc32 } = require('./crc32');

// The names of container.js that the rest of lib/ uses; the others serve the parts beside it.
const kContainerNames = [
  'kStreamMagic', 'kFooterMagic', 'kStreamHeaderSize', 'kStreamFooterSize', 'kStreamSizeMin',
  'kIndexIndicator', 'kBlockHeaderSizeMax', 'kCheckNone', 'kCheckCrc32', 'kCheckCrc64',
  'kCheckSha256', 'kFilterLzma2', 'kFilterDelta', 'kFilterX86', 'kFilterPowerpc', 'kFilterIa64',
  'kFilterArm', 'kFilterArmthumb', 'kFilterSparc', 'kFilterArm64', 'kFilterRiscv', 'checkName',
  'checkSize', 'ceil4', 'readVli', 'readVliBig', 'writeVli', 'flagsCheck', 'flagsSupported',
  'headerFlags', 'hasStreamMagic', 'parseStreamHeader', 'writeStreamHeader', 'parseStreamFooter',
  'kVliMax',
];

module.exports = {
  ...Object.fromEntries(kContainerNames.map((name) => [name, container[name]])),
  ...streamIndex,
  ...block,
  crc32,
};
