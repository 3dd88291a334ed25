// Types for the block index: readIndex, readIndexFd, readIndexFile and parseBlockHeader.
import type { FileHandle } from 'node:fs/promises';
import type { XzStreamInfo, XzStreamList } from '../api/list-streams';

/** One stream of an .xz file, with what a reader needs to rebuild a stream around its blocks. */
export interface XzIndexStream extends XzStreamInfo {
  /** A copy of the 12-byte stream header. */
  header: Buffer;
  /** A copy of the two stream-flag bytes, which the footer repeats. */
  flags: Buffer;
}

/** One block, as the index of its stream records it; every figure is exact. */
export interface XzIndexBlock {
  /** 1 for the first block of the file. */
  number: number;
  /** 1 for the first block of its stream. */
  numberInStream: number;
  /** The number of the stream that holds it. */
  stream: number;
  /** Where the block header starts in the file. */
  compressedOffset: number;
  /** Header, compressed data and check, without the block padding. */
  unpaddedSize: number;
  /** The unpadded size rounded up to a multiple of four: the block's bytes in the file. */
  totalSize: number;
  /** Where the block's data starts in the decompressed output of the whole file. */
  uncompressedOffset: number;
  uncompressedSize: number;
}

/**
 * Every stream and block of a file, in file order, with the file's totals. The block records
 * are kept in typed arrays; `blocks` lists them as objects, made when first read.
 */
export interface XzIndex extends XzStreamList {
  streams: XzIndexStream[];
  blocks: XzIndexBlock[];
}

/** One filter of a block header's chain. */
export interface XzBlockFilter {
  id: number;
  propertiesSize: number;
  /** A copy of the filter's properties. */
  properties: Buffer;
}

/** A block header's fields. */
export interface XzBlockHeader {
  /** The header's size in bytes, CRC32 included: 8 to 1024, a multiple of four. */
  headerSize: number;
  /** The Compressed Size field, or null when the header leaves it out. */
  compressedSize: number | null;
  /** The Uncompressed Size field, or null when the header leaves it out. */
  uncompressedSize: number | null;
  /** One to four filters, in chain order. */
  filters: XzBlockFilter[];
}

/**
 * Reads the index of every stream of a complete .xz file held in memory, from its end. Each
 * stream's header, index and footer are checked by liblzma before its records are used. Throws
 * an Error with `code` 'LZMA_FORMAT_ERROR' (not an .xz file, empty, too small) or
 * 'LZMA_DATA_ERROR' ("Compressed data is corrupt"), also for any size or offset past 2^53.
 */
export function readIndex(buffer: Buffer | Uint8Array): XzIndex;

/**
 * The same from an open file, reading only its footers, indexes, stream headers and padding.
 * With `bigint`, an index whose decoded sizes reach 2^53 is read, every decoded figure of the
 * file then a BigInt (the typings describe the figures as numbers).
 */
export function readIndexFd(fd: number, options?: { bigint?: boolean }): XzIndex;

/** The same through a FileHandle, without blocking the event loop. */
export function readIndexFile(fileHandle: FileHandle): Promise<XzIndex>;

/**
 * Parses the block header at the start of `bytes` and checks its CRC32. Throws 'LZMA_DATA_ERROR'
 * for a damaged or malformed header (or a size past 2^53) and 'LZMA_OPTIONS_ERROR'
 * ("Unsupported options") for reserved flag bits or non-zero header padding. Whether liblzma
 * supports the filters and their properties is not judged.
 */
export function parseBlockHeader(bytes: Buffer | Uint8Array): XzBlockHeader;

/** The name xz prints for a check id. */
export function checkName(id: number): string;

/** The size of the check field for a check id, 0 to 64 bytes. */
export function checkSize(id: number): number;
