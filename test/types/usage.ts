// Compiled by test/api-types.test.js with `tsc --noEmit`: every public form, used as a program
// would use it. The lines marked @ts-expect-error must stay errors.
import { pipeline } from 'node:stream/promises';
import { promisify } from 'node:util';
import {
  constants,
  createUnxz,
  createXz,
  isXZ,
  listStreams,
  native,
  open,
  parseFileIndex,
  unxz,
  unxzSync,
  versionNumber,
  versionString,
  easyDecoderMemusage,
  easyEncoderMemusage,
  xz,
  xzSync,
  Unxz,
  Xz,
  XzCompressionStream,
  XzDecompressionStream,
  type XzError,
  type FileIndex,
  type XzFile,
} from 'kelvarin';
import * as promises from 'kelvarin/promises';

const packed: Buffer = xzSync('hello', { preset: 9, extreme: true, check: 'sha256' });
const unpacked: Buffer = unxzSync(new Uint8Array(packed), { memlimit: 1n << 26n });
xzSync(new DataView(new ArrayBuffer(8)), { filters: ['x86'], threads: 0 });
xzSync(Buffer.alloc(1), { check: constants.LZMA_CHECK_CRC32, filters: [constants.LZMA_FILTER_ARM] });

xz(unpacked, (error: Error | null, result: Buffer) => {
  if (error) {
    const code: string = (error as XzError).code;
    console.log(code, (error as XzError).errno);
    const { hint, memoryLimit, memoryRequired } = error as XzError;
    const figures: [string | undefined, number | undefined, number | undefined] = [hint, memoryLimit, memoryRequired];
    console.log(figures);
  }
  console.log(result.length);
});
unxz(packed, { maxOutputLength: 1024 }, (error, result) => console.log(error, result));
// zlib's params() is there with zlib's arguments, and throws.
function changeLevel(): never {
  return createXz({ flush: constants.LZMA_SYNC_FLUSH }).params(9, 0, () => console.log('never'));
}
console.log(changeLevel.name);

async function main(): Promise<void> {
  const viaPromisify: Buffer = await promisify(xz)(unpacked);
  const signal = AbortSignal.timeout(1000);
  const again: Buffer = await promises.unxz(await promises.xz(viaPromisify, { signal }), { signal });
  console.log(again);

  const encoder: Xz = createXz({ preset: 1, chunkSize: 1 << 16, highWaterMark: 1 << 16 });
  const decoder: Unxz = createUnxz({ memlimit: 1 << 26 });
  encoder.flush();
  encoder.flush(constants.LZMA_FULL_FLUSH, () => console.log(encoder.bytesWritten));
  await pipeline(encoder, decoder, process.stdout);
  decoder.close(() => undefined);

  const web = new Blob([unpacked.toString('latin1')]).stream();
  const back = web
    .pipeThrough(new XzCompressionStream({ preset: 0 }))
    .pipeThrough(new XzDecompressionStream());
  for await (const chunk of back) console.log(chunk.byteLength);
}

// The results are typed as zlib's are, so they go wherever a BufferSource goes.
const response: Response = new Response(xzSync('for fetch'));
const blob = new Blob([unxzSync(packed), xzSync('x', { level: 1 })]);
const digest: Promise<ArrayBuffer> = crypto.subtle.digest('SHA-256', xzSync('x'));
promises.unxz(packed, { finishFlush: constants.LZMA_SYNC_FLUSH, threads: 4 }).then((out) => new Response(out));
console.log(response.ok, blob.size, digest);

const index: FileIndex = parseFileIndex(packed);
const view = new Uint8Array(packed.buffer, packed.byteOffset, packed.length);
console.log(isXZ(view), parseFileIndex(view).blockCount, native.isXZ(view), native.parseFileIndex(view).check);
const total: number = listStreams(packed).uncompressedSize + index.uncompressedSize;
const stream = new native.LZMA(native.STREAM_DECODE, { check: 0, preset: 6, filters: [33] });
const output = Buffer.alloc(64);
const [ret, inputLeft, outputLeft] = stream.codeSync(native.LZMA_FINISH, packed, 0, 9, output, 0);
stream.close();
console.log(total, ret, inputLeft, outputLeft, isXZ(packed), versionString(), versionNumber());
console.log(easyEncoderMemusage(6), easyDecoderMemusage(), constants.LZMA_VERSION_STRING.length);
void main();

async function randomAccess(): Promise<void> {
  const file: XzFile = await open('big.xz', { threads: 0, memlimit: 1n << 26n });
  const { bytesRead, buffer } = await file.read(Buffer.alloc(4096), 0, 4096, file.size - 10);
  const words = await file.read(new Uint32Array(4), { position: 8n });
  const sized: Buffer = (await file.read({ length: 10 })).buffer;
  console.log(bytesRead, buffer.length, words.buffer[0], sized.length, file.blocks[0].totalSize);
  await pipeline(file.createReadStream({ start: 10, end: 99 }), process.stdout);
  await file.close();
}
void randomAccess();

// @ts-expect-error: presets are numbers
xzSync('x', { preset: '6' });
// @ts-expect-error: decoders take no check
unxzSync(packed, { check: 'crc32' });
// @ts-expect-error: the constants are read-only
constants.LZMA_OK = 1;
// @ts-expect-error: only the named checks
xzSync('x', { check: 'md5' });
// @ts-expect-error: a range of numbers
open('big.xz').then((file) => file.createReadStream({ start: '1' }));
// @ts-expect-error: only the filters liblzma knows by name
xzSync('x', { filters: ['mips'] });
