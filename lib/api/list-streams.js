// Lists the streams of an .xz file the way `xz --list` counts them: from the file's end, one
// stream at a time, reading only footers, indexes and headers. Works on a Buffer or on an open
// file. The walk is the block index's (lib/blocks/block-index.js), without its block records.
// The one-shot decoder sizes its output from the same walk (indexedSize).
'use strict';

const { listStreamRecords, listStreamRecordsFd } = require('../blocks/block-index');
const format = require('../format/xz');

// The stream records as listStreams has always reported them: without the header bytes and
// flags that the block index adds.
function listed(result) {
  return { ...result, streams: result.streams.map(({ header, flags, ...stream }) => stream) };
}

// listStreams(buffer): every stream of an .xz file held in memory. Each stream's bytes are handed
// to parseFileIndex in place, as a view of `buffer`.
function listStreams(buffer) {
  return listed(listStreamRecords(buffer));
}

// listStreamsFd(fd): the same walk over an open file, with positioned reads of only the footers,
// indexes, headers and padding. parseFileIndex gets each stream's header, index and footer joined.
function listStreamsFd(fd) {
  return listed(listStreamRecordsFd(fd));
}

// The decoded size of `input` from the indexes of its streams, or -1 when they cannot give it.
// The streams are found as listStreams finds them, from the end back to the start, over stream
// padding, and they must cover the input exactly; trailing garbage or anything else that breaks
// the walk sends the caller to the chunked path, where the decoder gives its own verdict. The
// indexes are not trusted further than that: the decoder still has to end exactly at the end of
// the output, and liblzma checks each stream against its own index as it decodes.
function indexedSize(input) {
  if (input.length < format.kStreamSizeMin || !format.hasStreamMagic(input)) return -1;
  let listing;
  try {
    listing = listStreams(input);
  } catch {
    return -1;
  }
  // A size past 2^53 arrives rounded, so it cannot size a Buffer exactly.
  if (!listing.streams.every((stream) => Number.isSafeInteger(stream.uncompressedSize))) return -1;
  if (!Number.isSafeInteger(listing.uncompressedSize)) return -1;
  return listing.uncompressedSize;
}

module.exports = { listStreams, listStreamsFd, indexedSize };
