// Compiled by test/api-types.test.js with `tsc --noEmit` under `strict`: the native module as
// `kelvarin/lib/binding` hands it out, used as the JavaScript layer uses it. The misuses marked
// below as expected errors must stay errors, which also shows that the module is typed at all.
import native from 'kelvarin/lib/binding';

const encoder = new native.LZMA(native.STREAM_ENCODE, {
  check: native.LZMA_CHECK_CRC64,
  preset: native.LZMA_PRESET_DEFAULT | native.LZMA_PRESET_EXTREME,
  filters: [native.LZMA_FILTER_X86, native.LZMA_FILTER_LZMA2],
  threads: 2,
});
const input = Buffer.from('hello');
const output = Buffer.alloc(native.BUFSIZ);
const [ret, inputLeft, outputLeft]: [number, number, number] =
  encoder.codeSync(native.LZMA_RUN, input, 0, input.length, output, 0);
encoder.code(native.LZMA_FINISH, null, 0, 0, output, 0, (code: number, inLeft: number, outLeft: number) => {
  console.log(code === native.LZMA_STREAM_END, inLeft, outLeft);
  encoder.close();
});

const decoder = new native.LZMA(native.STREAM_DECODE, {
  check: native.LZMA_CHECK_NONE,
  preset: 6,
  filters: [native.LZMA_FILTER_LZMA2],
  memlimit: 1n << 30n,
});
decoder.close();

const bytes = new Uint8Array(output.buffer, output.byteOffset, output.length);
const magic: boolean = native.isXZ(bytes) || native.isXZ(output);
const index = native.parseFileIndex(bytes);
const sizes: number = index.uncompressedSize + index.compressedSize + index.memoryUsage;
const version: string = native.versionString() + native.LZMA_VERSION_STRING;
const figures: number = native.versionNumber() + native.easyEncoderMemusage(9) + native.easyDecoderMemusage();
const threads: boolean = native.HAS_THREADS_SUPPORT;
console.log(ret, inputLeft, outputLeft, magic, sizes, version, figures, threads);

// @ts-expect-error: codeSync takes six arguments
encoder.codeSync(native.LZMA_RUN, input, 0, input.length, output);
// @ts-expect-error: code needs its callback
encoder.code(native.LZMA_RUN, input, 0, input.length, output, 0);
// @ts-expect-error: the output window must be a Buffer
encoder.codeSync(native.LZMA_RUN, input, 0, input.length, null, 0);
// @ts-expect-error: the constants are read-only
native.LZMA_OK = 1;
// @ts-expect-error: the options need a check, a preset and a filter chain
new native.LZMA(native.STREAM_ENCODE, { threads: 1 });
