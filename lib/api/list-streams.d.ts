// Types for listStreams and listStreamsFd: the streams of an .xz file, as `xz --list` counts them,
// without the block records of the block index (lib/block-index.d.ts).

/** One stream of an .xz file. Sizes above 2^53 round to the nearest Number. */
export interface XzStreamInfo {
  /** 1 for the first stream of the file. */
  number: number;
  blockCount: number;
  /** Where the stream header starts in the file. */
  compressedOffset: number;
  /** Where this stream's data starts in the decompressed output. */
  uncompressedOffset: number;
  /** The stream's bytes from header to footer, stream padding excluded. */
  compressedSize: number;
  uncompressedSize: number;
  /** The check id: 0 none, 1 CRC32, 4 CRC64, 10 SHA-256; other ids up to 15 are reserved. */
  check: number;
  /** The check as xz names it: "None", "CRC32", "CRC64", "SHA-256" or "Unknown-N". */
  checkName: string;
  /** Zero bytes of stream padding that follow this stream. */
  padding: number;
  /** The blocks' total size, as the index records it (parseFileIndex's compressedSize). */
  blocksSize: number;
  /** The index's size in bytes, from the footer's backward size. */
  indexSize: number;
}

/** Every stream of a file, in file order, with the file's totals. */
export interface XzStreamList {
  streams: XzStreamInfo[];
  streamCount: number;
  blockCount: number;
  /** The whole file's size, stream padding included. */
  compressedSize: number;
  uncompressedSize: number;
  /** All stream padding of the file. */
  padding: number;
  /** The check ids used by the streams, each once, in ascending order. */
  checks: number[];
  checkNames: string[];
}

/**
 * Lists the streams of a complete .xz file held in memory, walking from its end. Nothing is
 * decompressed. Throws an Error with `code` 'LZMA_FORMAT_ERROR' (not an .xz file, empty, too
 * small) or 'LZMA_DATA_ERROR' ("Compressed data is corrupt") for a malformed file.
 */
export function listStreams(buffer: Buffer | Uint8Array): XzStreamList;

/** The same walk over an open file, reading only its footers, indexes, headers and padding. */
export function listStreamsFd(fd: number): XzStreamList;
