// Builds the starting corpora of the two libFuzzer harnesses from the upstream .xz test files:
// the files themselves for the file-index reader, and the same files wrapped in coding-window
// headers (see fuzz_coding_window.cc for the layout) for the window harness. Also encodes and
// decodes that layout for the regression test, so that both sides read it the same way.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const kHeaderSize = 26;
const SMALL_LENGTH_MASK = 0xffff;

// The tests' own lookup of the upstream corpus, so that both find the same folder.
const corpus = require('../test/helpers/corpus');

const corpusDir = corpus.dir;

// Every file of the upstream corpus, the other formats included, as [name, bytes]: none when
// the corpus is absent.
function corpusFiles() {
  if (corpus.dir === null) return [];
  const names = [...corpus.xzFiles(), ...corpus.otherFormats()];
  return names.map((name) => [path.basename(name), corpus.read(name)]);
}

function encodeWindow(w, payload) {
  const head = Buffer.alloc(kHeaderSize);
  head.writeBigUInt64LE(BigInt(w.inputLength), 0);
  head.writeUInt32LE(w.inputOffset >>> 0, 8);
  head.writeUInt32LE(w.availIn >>> 0, 12);
  head.writeUInt32LE(w.outputLength >>> 0, 16);
  head.writeUInt32LE(w.outputOffset >>> 0, 20);
  head[24] = w.action & 3;
  head[25] = (w.encoder ? 1 : 0) | (w.noInput ? 2 : 0);
  return Buffer.concat([head, payload]);
}

// The inverse of encodeWindow, plus the small Buffers that the harness builds from it: null
// when the input is shorter than the header, which the harness ignores.
function decodeWindow(bytes) {
  if (bytes.length < kHeaderSize) return null;
  const inputLength = bytes.readBigUInt64LE(0);
  const w = {
    inputLength,
    inputOffset: bytes.readUInt32LE(8),
    availIn: bytes.readUInt32LE(12),
    outputLength: bytes.readUInt32LE(16),
    outputOffset: bytes.readUInt32LE(20),
    action: bytes[24] & 3,
    encoder: (bytes[25] & 1) !== 0,
    noInput: (bytes[25] & 2) !== 0,
    payload: bytes.subarray(kHeaderSize),
  };
  w.smallIn = Number(inputLength & BigInt(SMALL_LENGTH_MASK));
  w.smallOut = w.outputLength & SMALL_LENGTH_MASK;
  return w;
}

// The harness's input Buffer: smallIn bytes of the payload, repeated.
function windowInput(w) {
  const input = Buffer.alloc(w.smallIn);
  if (w.payload.length > 0) {
    for (let i = 0; i < w.smallIn; i++) input[i] = w.payload[i % w.payload.length];
  }
  return input;
}

function writeSeeds(outRoot) {
  const indexDir = path.join(outRoot, 'corpus-file_index');
  const windowDir = path.join(outRoot, 'corpus-coding_window');
  fs.mkdirSync(indexDir, { recursive: true });
  fs.mkdirSync(windowDir, { recursive: true });
  const files = corpusFiles();
  if (files.length === 0) {
    process.stderr.write(`fuzz seeds: ${corpus.skipNote}; the harnesses start from the edge cases alone\n`);
  }
  for (const [name, bytes] of files) {
    fs.writeFileSync(path.join(indexDir, name), bytes);
    const whole = { inputLength: bytes.length, inputOffset: 0, availIn: bytes.length };
    const out = { outputLength: 4096, outputOffset: 0 };
    fs.writeFileSync(
      path.join(windowDir, `${name}.run`),
      encodeWindow({ ...whole, ...out, action: 0 }, bytes),
    );
    fs.writeFileSync(
      path.join(windowDir, `${name}.finish-tight`),
      encodeWindow({ ...whole, outputLength: 64, outputOffset: 63, action: 3 }, bytes),
    );
  }
  // Windows at the edges of the arithmetic: the largest Buffer, one byte more, offsets and
  // lengths that would wrap a 32-bit sum, and an empty window at the very end.
  const text = Buffer.from('kelvarin '.repeat(40));
  const edges = [
    { inputLength: 2 ** 29, inputOffset: 2 ** 29, availIn: 0, outputLength: 0, outputOffset: 0 },
    { inputLength: 2 ** 29 + 1, inputOffset: 0, availIn: 1, outputLength: 1, outputOffset: 1 },
    { inputLength: 0xffff, inputOffset: 0xffffffff, availIn: 2, outputLength: 16, outputOffset: 0 },
    { inputLength: 0xffff, inputOffset: 1, availIn: 0xffffffff, outputLength: 16, outputOffset: 0 },
    { inputLength: 360, inputOffset: 0, availIn: 360, outputLength: 0xffff, outputOffset: 0xffff },
  ];
  edges.forEach((w, i) => {
    for (const encoder of [false, true]) {
      const seed = encodeWindow({ ...w, action: encoder ? 3 : 0, encoder }, text);
      fs.writeFileSync(path.join(windowDir, `edge-${i}-${encoder ? 'enc' : 'dec'}`), seed);
    }
  });
  fs.writeFileSync(
    path.join(windowDir, 'edge-no-input-finish'),
    encodeWindow(
      { inputLength: 0, inputOffset: 0, availIn: 0, outputLength: 512, outputOffset: 0, action: 3, encoder: true, noInput: true },
      Buffer.alloc(0),
    ),
  );
  return { indexDir, windowDir, count: files.length };
}

module.exports = { corpusDir, corpusFiles, encodeWindow, decodeWindow, windowInput, writeSeeds };

if (require.main === module) {
  const { indexDir, windowDir, count } = writeSeeds(process.argv[2] || __dirname);
  console.log(`seeded ${indexDir} and ${windowDir} from ${count} files of ${corpusDir ?? 'no corpus'}`);
}
