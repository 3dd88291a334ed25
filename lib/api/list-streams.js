// Lists the streams of an .xz file the way `xz --list` counts them: from the file's end, one
// stream at a time, reading only footers, indexes and headers. Works on a Buffer or on an open
// file. The walk is the block index's (lib/block-index.js), without its block records.
'use strict';

const { listStreamRecords, listStreamRecordsFd } = require('../blocks/block-index');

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

module.exports = { listStreams, listStreamsFd };
