// Types for kelvarin's main entry: the one-shot calls, the stream classes, the web streams, the
// constants and the native module.
/// <reference types="node" />

import { Readable, Transform, TransformOptions } from 'node:stream';
import type { FileHandle } from 'node:fs/promises';
import type { XzIndexBlock, XzIndexStream } from './blocks/block-index';

export { listStreams, listStreamsFd, XzStreamInfo, XzStreamList } from './api/list-streams';

/** What the one-shot calls accept: strings are taken as UTF-8. */
export type InputType = string | ArrayBuffer | NodeJS.ArrayBufferView;

export type CheckName = 'crc64' | 'crc32' | 'sha256' | 'none';
/** 'arm64' and 'riscv' only where the linked liblzma can encode them. */
export type FilterName = 'x86' | 'powerpc' | 'ia64' | 'arm' | 'armthumb' | 'sparc' | 'arm64' | 'riscv';

/** Options that every form takes. */
export interface CommonOptions {
  /** The output window of the streams, in bytes (64 to 512 MiB). */
  chunkSize?: number;
  /**
   * The action each write of a stream is coded with: LZMA_RUN (default), or LZMA_SYNC_FLUSH or
   * LZMA_FULL_FLUSH for an encoder whose output after each write decodes to all written so far.
   */
  flush?: number;
  /**
   * The most output bytes allowed; past it the call fails with ERR_BUFFER_TOO_LARGE. The
   * one-shot calls default to the largest Buffer; a stream's output is limited only when given.
   */
  maxOutputLength?: number;
  /**
   * Cancels an asynchronous one-shot call between coding steps, or destroys a stream with an
   * AbortError. The synchronous calls throw an AbortError when it has already fired.
   */
  signal?: AbortSignal;
}

export interface XzOptions extends CommonOptions {
  /** 0 to 9, optionally `| LZMA_PRESET_EXTREME`; default 6. */
  preset?: number;
  /** zlib's name for the preset (-1 is the default); when both are given they must agree. */
  level?: number;
  /** The slower extreme variant of the preset. */
  extreme?: boolean;
  /** Default 'crc64'. A number is one of the LZMA_CHECK_* constants. */
  check?: CheckName | number;
  /** A positive integer, or 0 for one thread per core; default 1. */
  threads?: number;
  /** BCJ filters, by name or id, placed before LZMA2. At most two. */
  filters?: FilterName | number | Array<FilterName | number>;
  /**
   * End a block after each this many bytes of input (`xz --block-size`). With `threads` above 1
   * the output is that of `xz -T threads --block-size=blockSize`, byte for byte.
   */
  blockSize?: number;
}

export interface UnxzOptions extends CommonOptions {
  /** The decoder's memory limit in bytes (with threads, each block decoder's); default no limit. */
  memlimit?: number | bigint;
  /** How many blocks to decode at once, or 0 for one per core; default 1. */
  threads?: number;
  /**
   * LZMA_FINISH (default): input that ends early fails with LZMA_BUF_ERROR. LZMA_SYNC_FLUSH (or
   * LZMA_FULL_FLUSH): it gives what was decoded, as zlib's Z_SYNC_FLUSH does.
   */
  finishFlush?: number;
}

/** A coding error: `code` is the name of liblzma's return code, `errno` its value. */
export interface XzError extends Error {
  code:
    | 'LZMA_NO_CHECK'
    | 'LZMA_UNSUPPORTED_CHECK'
    | 'LZMA_GET_CHECK'
    | 'LZMA_MEM_ERROR'
    | 'LZMA_MEMLIMIT_ERROR'
    | 'LZMA_FORMAT_ERROR'
    | 'LZMA_OPTIONS_ERROR'
    | 'LZMA_DATA_ERROR'
    | 'LZMA_BUF_ERROR'
    | 'LZMA_PROG_ERROR';
  errno: number;
  /**
   * What to do about it: for LZMA_BUF_ERROR, that finishFlush: LZMA_SYNC_FLUSH gives what a
   * truncated input holds; for LZMA_MEMLIMIT_ERROR, the figures in xz's words and the option.
   */
  hint?: string;
  /** LZMA_MEMLIMIT_ERROR: the limit that options.memlimit set, in bytes. */
  memoryLimit?: number;
  /**
   * LZMA_MEMLIMIT_ERROR: what the refused block's decoder needs, in bytes (the smallest
   * memlimit that passes it), where the decoder had its header at hand.
   */
  memoryRequired?: number;
}

/**
 * The Buffer that the one-shot calls give: one over an ArrayBuffer, so that it goes wherever a
 * BufferSource or a BlobPart goes. It is the type Buffer.alloc() returns, which every
 * @types/node from 18 on has: Buffer<ArrayBuffer> (the NonSharedBuffer of the releases that name
 * it) where Buffer is generic, plain Buffer in the releases before.
 */
export type XzBuffer = ReturnType<typeof Buffer.alloc>;

export type CompressCallback = (error: Error | null, result: XzBuffer) => void;

export function xz(input: InputType, callback: CompressCallback): void;
export function xz(
  input: InputType,
  options: XzOptions | undefined,
  callback: CompressCallback,
): void;
export function unxz(input: InputType, callback: CompressCallback): void;
export function unxz(
  input: InputType,
  options: UnxzOptions | undefined,
  callback: CompressCallback,
): void;
/** What util.promisify makes of xz and unxz. */
export namespace xz {
  function __promisify__(input: InputType, options?: XzOptions): Promise<XzBuffer>;
}
export namespace unxz {
  function __promisify__(input: InputType, options?: UnxzOptions): Promise<XzBuffer>;
}
export function xzSync(input: InputType, options?: XzOptions): XzBuffer;
export function unxzSync(input: InputType, options?: UnxzOptions): XzBuffer;

/** A Transform's own `flush` function is not taken: `flush` is zlib's option here. */
export type XzStreamOptions = XzOptions & Omit<TransformOptions, 'flush'>;
export type UnxzStreamOptions = UnxzOptions & Omit<TransformOptions, 'flush'>;

/** What Xz and Unxz share. */
declare class XzTransform extends Transform {
  /** The input bytes consumed so far. */
  readonly bytesWritten: number;
  /** kind: LZMA_SYNC_FLUSH (default) or LZMA_FULL_FLUSH. */
  flush(callback?: () => void): void;
  flush(kind: number, callback?: () => void): void;
  /**
   * zlib's params(): always throws ERR_METHOD_NOT_IMPLEMENTED, since an .xz stream keeps its
   * preset to its end. End the stream and start a new createXz({ preset }) instead.
   */
  params(level?: number, strategy?: number, callback?: () => void): never;
  /** Ends the stream at once, freeing liblzma's state. */
  close(callback?: (error?: Error | null) => void): void;
}

export class Xz extends XzTransform {
  constructor(options?: XzStreamOptions);
}

export class Unxz extends XzTransform {
  constructor(options?: UnxzStreamOptions);
}

export function createXz(options?: XzStreamOptions): Xz;
export function createUnxz(options?: UnxzStreamOptions): Unxz;

/** A readable/writable pair for `pipeThrough`, shaped like the global CompressionStream. */
export class XzCompressionStream {
  constructor(options?: XzOptions);
  readonly readable: ReadableStream<Uint8Array>;
  readonly writable: WritableStream<ArrayBuffer | ArrayBufferView>;
}

/** A readable/writable pair for `pipeThrough`, shaped like the global CompressionStream. */
export class XzDecompressionStream {
  constructor(options?: UnxzOptions);
  readonly readable: ReadableStream<Uint8Array>;
  readonly writable: WritableStream<ArrayBuffer | ArrayBufferView>;
}

/** parseFileIndex's figures. They describe the file's last stream only. */
export interface FileIndex {
  uncompressedSize: number;
  compressedSize: number;
  streamCount: number;
  blockCount: number;
  check: number;
  memoryUsage: number;
}

/** The coding result of one native step: [return code, input left, output left]. */
export type CodingResult = [ret: number, inputLeft: number, outputLeft: number];

export interface NativeStreamOptions {
  check: number;
  preset: number;
  filters: number[];
  threads?: number;
  memlimit?: number | bigint;
}

/** The native stream class: one lzma_code step per call. */
export declare class LZMA {
  constructor(mode: number, options: NativeStreamOptions);
  codeSync(
    flushFlag: number,
    input: Buffer | null,
    inputOffset: number,
    availIn: number,
    output: Buffer,
    outputOffset: number,
  ): CodingResult;
  code(
    flushFlag: number,
    input: Buffer | null,
    inputOffset: number,
    availIn: number,
    output: Buffer,
    outputOffset: number,
    callback: (ret: number, inputLeft: number, outputLeft: number) => void,
  ): void;
  close(): void;
}

export interface Constants {
  readonly LZMA_OK: number;
  readonly LZMA_STREAM_END: number;
  readonly LZMA_NO_CHECK: number;
  readonly LZMA_UNSUPPORTED_CHECK: number;
  readonly LZMA_GET_CHECK: number;
  readonly LZMA_MEM_ERROR: number;
  readonly LZMA_MEMLIMIT_ERROR: number;
  readonly LZMA_FORMAT_ERROR: number;
  readonly LZMA_OPTIONS_ERROR: number;
  readonly LZMA_DATA_ERROR: number;
  readonly LZMA_BUF_ERROR: number;
  readonly LZMA_PROG_ERROR: number;
  readonly LZMA_RUN: number;
  readonly LZMA_SYNC_FLUSH: number;
  readonly LZMA_FULL_FLUSH: number;
  readonly LZMA_FINISH: number;
  readonly LZMA_CHECK_NONE: number;
  readonly LZMA_CHECK_CRC32: number;
  readonly LZMA_CHECK_CRC64: number;
  readonly LZMA_CHECK_SHA256: number;
  readonly MF_HC3: number;
  readonly MF_HC4: number;
  readonly MF_BT2: number;
  readonly MF_BT3: number;
  readonly MF_BT4: number;
  readonly LZMA_MODE_FAST: number;
  readonly LZMA_MODE_NORMAL: number;
  readonly LZMA_FILTER_X86: number;
  readonly LZMA_FILTER_POWERPC: number;
  readonly LZMA_FILTER_IA64: number;
  readonly LZMA_FILTER_ARM: number;
  readonly LZMA_FILTER_ARMTHUMB: number;
  readonly LZMA_FILTER_SPARC: number;
  readonly LZMA_FILTER_DELTA: number;
  readonly LZMA_FILTERS_MAX: number;
  readonly LZMA_FILTER_LZMA1: number;
  readonly LZMA_FILTER_LZMA2: number;
  readonly LZMA_VLI_UNKNOWN: number;
  readonly LZMA_VLI_BYTES_MAX: number;
  readonly LZMA_CHECK_ID_MAX: number;
  readonly LZMA_CHECK_SIZE_MAX: number;
  readonly LZMA_PRESET_DEFAULT: number;
  readonly LZMA_PRESET_LEVEL_MASK: number;
  readonly LZMA_PRESET_EXTREME: number;
  readonly LZMA_TELL_NO_CHECK: number;
  readonly LZMA_TELL_UNSUPPORTED_CHECK: number;
  readonly LZMA_TELL_ANY_CHECK: number;
  readonly LZMA_CONCATENATED: number;
  readonly LZMA_STREAM_HEADER_SIZE: number;
  readonly LZMA_VERSION_MAJOR: number;
  readonly LZMA_VERSION_MINOR: number;
  readonly LZMA_VERSION_PATCH: number;
  readonly LZMA_VERSION_STABILITY: number;
  readonly LZMA_VERSION_STABILITY_ALPHA: number;
  readonly LZMA_VERSION_STABILITY_BETA: number;
  readonly LZMA_VERSION_STABILITY_STABLE: number;
  readonly LZMA_VERSION: number;
  readonly LZMA_VERSION_STRING: string;
  readonly STREAM_ENCODE: number;
  readonly STREAM_DECODE: number;
  readonly BUFSIZ: number;
  readonly HAS_THREADS_SUPPORT: boolean;
}

/** The native module's export object: the class, the 62 constants and 6 functions. */
export interface NativeModule extends Constants {
  LZMA: typeof LZMA;
  isXZ(buffer: Uint8Array): boolean;
  versionString(): string;
  versionNumber(): number;
  easyEncoderMemusage(preset: number): number;
  easyDecoderMemusage(): number;
  parseFileIndex(buffer: Uint8Array): FileIndex;
}

export const constants: Constants;
export const native: NativeModule;

/** Reads the index of the file's last stream; fails on trailing stream padding. */
export function parseFileIndex(buffer: Uint8Array): FileIndex;
export function isXZ(buffer: Uint8Array): boolean;
export function versionString(): string;
export function versionNumber(): number;
export function easyEncoderMemusage(preset: number): number;
export function easyDecoderMemusage(): number;

/** open()'s options. */
export interface OpenOptions {
  /** Blocks decoded side by side: a positive integer, or 0 for one per core; default 1. */
  threads?: number;
  /** Each block decoder's memory limit in bytes; default no limit. */
  memlimit?: number | bigint;
}

/** Where read() puts the bytes and which bytes it reads, as FileHandle.read takes them. */
export interface XzReadOptions<T extends NodeJS.ArrayBufferView = Buffer> {
  /** Default: a new 16384-byte Buffer. */
  buffer?: T;
  /** Where in `buffer` to start writing; default 0. */
  offset?: number | null;
  /** How many bytes to read; default the rest of `buffer`. */
  length?: number | null;
  /** Where to start in the decompressed data; null or -1 (default): where the last one ended. */
  position?: number | bigint | null;
}

export interface XzReadResult<T extends NodeJS.ArrayBufferView> {
  /** Fewer than asked past the end of the data, 0 at or past it. */
  bytesRead: number;
  buffer: T;
}

/** An .xz file opened for random access by open(). */
export interface XzFile {
  /** The size of the decompressed data. */
  readonly size: number;
  /** Every stream and block of the file, as its indexes record them. */
  readonly streams: XzIndexStream[];
  /**
   * A read-only array over the file's index: `length` costs nothing, and each element is made
   * when it is read, so counting or reading a few of millions of blocks stays cheap.
   */
  readonly blocks: readonly XzIndexBlock[];
  /** Decodes only the blocks that hold [position, position + length) into buffer at offset. */
  read<T extends NodeJS.ArrayBufferView>(
    buffer: T,
    offset?: number | null,
    length?: number | null,
    position?: number | bigint | null,
  ): Promise<XzReadResult<T>>;
  read<T extends NodeJS.ArrayBufferView>(
    buffer: T,
    options?: Omit<XzReadOptions<T>, 'buffer'>,
  ): Promise<XzReadResult<T>>;
  read<T extends NodeJS.ArrayBufferView = Buffer>(
    options?: XzReadOptions<T>,
  ): Promise<XzReadResult<T>>;
  /** The decompressed bytes [start, end], `end` inclusive, block by block. */
  createReadStream(options?: { start?: number; end?: number }): Readable;
  /** Ends the reads in flight and closes the file if open() opened it by path. */
  close(): Promise<void>;
}

/** Opens an .xz file for random access, reading and verifying the index of every stream. */
export function open(
  file: string | Buffer | URL | FileHandle,
  options?: OpenOptions,
): Promise<XzFile>;
