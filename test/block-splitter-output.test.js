// How the block splitter hands its output over: Buffers that the consumer gives back are decoded
// into again, blocks go on being decoded while the consumer is full, and chunks that the caller
// hands over are kept without a copy. Whatever the consumer does, the bytes are those of the
// input; the command line, whose output Buffers go back once its sink holds none of them, gives
// xz's bytes into a pipe that is read slowly. The splitter's parser of the .xz structure is
// run by itself, without a decoder, against a host that takes what it hands over.
'use strict';

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const options = require('../lib/options');
const { BlockSplitter } = require('../lib/blocks/splitter');
const { StreamParser } = require('../lib/blocks/stream-parser');
const { readIndex } = require('../lib/blocks/block-index');
const { spawnAsync } = require('./helpers/child');
const { BIN, makeTempDir, removeTempDir, shellWord } = require('./helpers/cli');
const { xz } = require('./helpers/xz-fixtures');
const { noisyText } = require('./helpers/samples');

// Two streams of blocks of different sizes, with a short last block in each: Buffers given back
// by one block are taken by blocks of other sizes.
const data = noisyText(2400000, 7);
const first = data.subarray(0, 1500000);
const second = data.subarray(1500000);
const file = Buffer.concat([
  xz(['-6', '-T2', '--block-size=300000'], first),
  xz(['-6', '-T2', '--block-size=170000'], second),
]);

// Blocks large enough to be decoded each by itself, rather than together in a batch, all of one
// size but the last.
const large = noisyText(9600000, 11);
const largeBlocks = xz(['-1', '-T2', '--block-size=1200000'], large);

// Decodes `input` with a splitter of `threads` threads, written in chunks of `chunkSize`;
// `consumer(chunk, splitter)` sees each pushed chunk and returns what push() returns. Resolves
// to the bytes pushed, copied as they came.
function split(input, { threads = 3, chunkSize = 256 * 1024, inputOwned = false,
  consumer = () => true } = {}) {
  return new Promise((resolve, reject) => {
    const settings = options.decoderOptions({ threads });
    const out = [];
    let splitter = null;
    splitter = new BlockSplitter({
      push(chunk) {
        out.push(Buffer.from(chunk));
        return consumer(chunk, splitter);
      },
      destroy: reject,
    }, settings, { inputOwned });
    let at = 0;
    const next = () => {
      if (at >= input.length) {
        splitter.end((error) => (error ? reject(error) : resolve(Buffer.concat(out))));
        return;
      }
      // Owned chunks are fresh copies that nothing else holds, as the command line reads them.
      const chunk = input.subarray(at, at + chunkSize);
      at += chunkSize;
      splitter.write(inputOwned ? Buffer.from(chunk) : chunk, next);
    };
    next();
  });
}

describe('the block splitter decodes into Buffers given back', () => {
  const held = [];
  const consumers = [
    ['nothing is given back', () => true],
    ['each chunk is given back as it is pushed', (chunk, splitter) => {
      splitter.release(chunk);
      return true;
    }],
    ['each chunk is given back twice', (chunk, splitter) => {
      splitter.release(chunk);
      splitter.release(chunk);
      return true;
    }],
    ['chunks are given back three pushes late', (chunk, splitter) => {
      held.push(chunk);
      if (held.length > 3) splitter.release(held.shift());
      return true;
    }],
    // Memory the splitter did not make stays the consumer's: no block may decode into it.
    ['memory the splitter did not make is given back', (chunk, splitter) => {
      const foreign = Buffer.alloc(chunk.length, 0x55);
      held.push(foreign);
      splitter.release(foreign);
      return true;
    }],
  ];
  const inputs = [
    ['blocks decoded in batches, two streams', file, data],
    ['blocks decoded each by itself', largeBlocks, large],
  ];
  for (const [name, consumer] of consumers) {
    for (const inputOwned of [false, true]) {
      test(`${name}${inputOwned ? ', with the input handed over' : ''}`, async () => {
        for (const [shape, input, expected] of inputs) {
          held.length = 0;
          assert.ok((await split(input, { consumer, inputOwned })).equals(expected), shape);
          if (name.startsWith('memory')) {
            assert.ok(held.every((foreign) => foreign.every((byte) => byte === 0x55)), shape);
          }
        }
      });
    }
  }

  test('without the input handed over, chunks changed after their write are read as written', async () => {
    const settings = options.decoderOptions({ threads: 2 });
    const out = [];
    const result = await new Promise((resolve, reject) => {
      const splitter = new BlockSplitter({
        push(chunk) {
          out.push(Buffer.from(chunk));
          splitter.release(chunk);
          return true;
        },
        destroy: reject,
      }, settings);
      const chunk = Buffer.from(file);
      splitter.write(chunk, () => {
        chunk.fill(0);
        splitter.end((error) => (error ? reject(error) : resolve(Buffer.concat(out))));
      });
    });
    assert.ok(result.equals(data));
  });
});

describe('the block splitter decodes while its consumer is full', () => {
  test('blocks after the first are decoded before the consumer takes more', async () => {
    const threads = 2;
    let parked = null;
    const output = split(largeBlocks, {
      threads,
      chunkSize: largeBlocks.length,
      consumer: (chunk, splitter) => {
        if (parked !== null) return true;
        parked = splitter;
        return false;
      },
    });
    // The splitter's window holds twice as many blocks as it has threads; with the first block
    // delivered, those after it are cut and decoded though the consumer wants nothing.
    for (let turn = 0; ; turn++) {
      if (parked !== null && parked.scheduler.held().length >= threads + 1) break;
      assert.ok(turn < 2000, 'no blocks were decoded while the consumer was full');
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    parked.resume();
    assert.ok((await output).equals(large));
  });
});

describe('the command line into a pipe that is read slowly', { timeout: 120000 }, () => {
  test('-T3 -dc gives the decoded bytes, from a file and from a pipe', async () => {
    const dir = makeTempDir();
    after(() => removeTempDir(dir));
    const input = path.join(dir, 'in.xz');
    fs.writeFileSync(input, file);
    const command = [process.execPath, BIN, '-T3', '-dc'].map(shellWord).join(' ');
    // The reader takes its first bytes only after a pause, so that writes wait on the pipe
    // while later blocks are decoded.
    const slowly = '{ sleep 0.3; cat; }';
    for (const script of [`${command} ${shellWord(input)} | ${slowly}`,
      `cat ${shellWord(input)} | ${command} | ${slowly}`]) {
      const run = await spawnAsync('/bin/bash', ['-c', `set -o pipefail; ${script}`]);
      assert.equal(run.status, 0, run.stderr.toString());
      assert.ok(Buffer.from(run.stdout).equals(data), script);
    }
  });
});

// Feeds `input` to a stream parser in chunks of `chunkSize` bytes, with a host that takes each
// whole block it is handed (recording its sizes in the stream's records, as the splitter does
// once a block is decoded) and notes everything else it is told. Stops at the first hand-over
// to a decoder or failure. Returns the host's notes and the parser.
function parseAll(input, chunkSize) {
  const notes = { blocks: [], sequential: null, streamed: 0, cut: 0, error: null };
  const host = {
    takeBlock(block) {
      parser.take(block.totalSize);
      parser.current.records.push({ unpaddedSize: block.unpaddedSize,
        uncompressedSize: block.uncompressedSize });
      notes.blocks.push([block.totalSize, block.uncompressedSize]);
      return true;
    },
    startSequential(prefix) {
      notes.sequential = Buffer.concat(prefix);
    },
    startStreamed() {
      notes.streamed++;
    },
    cutBlock() {
      notes.cut++;
    },
    startBatch() {},
    blocksBatched: () => 0,
    blocksInFlight: () => 0,
    fail(error) {
      notes.error = error;
    },
  };
  const parser = new StreamParser(host, null, Infinity);
  const stopped = () => notes.sequential !== null || notes.error !== null || notes.streamed > 0 ||
    notes.cut > 0;
  for (let at = 0; at < input.length && !stopped(); at += chunkSize) {
    parser.push(input.subarray(at, at + chunkSize));
    while (!stopped() && parser.parseOne());
  }
  return { notes, parser };
}

describe('the stream parser, without a decoder', () => {
  const twoStreams = Buffer.concat([
    xz(['-1', '-T2', '--block-size=200000'], first),
    Buffer.alloc(8),
    xz(['-1', '-T2', '--block-size=90000'], second),
  ]);
  const sizes = readIndex(twoStreams).blocks.map((b) => [b.totalSize, b.uncompressedSize]);
  // The index CRC32 of the last stream, just before its footer.
  const badIndex = Buffer.from(twoStreams);
  badIndex[badIndex.length - 13] ^= 0x01;
  const badFooter = Buffer.from(twoStreams);
  badFooter[badFooter.length - 1] ^= 0x01;
  const oneThread = xz(['-1', '-T1'], first);
  const header = twoStreams.subarray(0, 12);

  for (const chunkSize of [1, 7, 4096, twoStreams.length]) {
    test(`hands over every block of two streams with padding, read ${chunkSize} bytes at a time`, () => {
      const { notes, parser } = parseAll(twoStreams, chunkSize);
      assert.deepEqual(notes, { blocks: sizes, sequential: null, streamed: 0, cut: 0, error: null });
      assert.equal(parser.bytesIn, twoStreams.length);
      assert.equal(parser.streamsSeen, 2);
      assert.equal(parser.endOfInput(), null);
    });
  }

  const rows = [
    ['an index that disagrees with its blocks fails', badIndex, { error: 'LZMA_DATA_ERROR' }],
    ['a damaged footer fails', badFooter, { error: 'LZMA_DATA_ERROR' }],
    ["blocks without their sizes go to a sequential decoder from the stream's header", oneThread,
      { sequential: header }],
    ['padding that is not a multiple of four goes to a sequential decoder after an empty stream',
      Buffer.concat([twoStreams, Buffer.alloc(3), header]), { sequential: 'empty stream' }],
  ];
  for (const [name, input, expected] of rows) {
    test(name, () => {
      const { notes } = parseAll(input, 4096);
      if (expected.error !== undefined) {
        assert.equal(notes.error?.code, expected.error);
      } else if (expected.sequential === 'empty stream') {
        // The header of the stream before, an empty index and footer, then the padding.
        assert.equal(notes.sequential.length, 12 + 8 + 12 + 3);
        assert.deepEqual(notes.sequential.subarray(0, 12), header);
        assert.equal(notes.error, null);
      } else {
        assert.deepEqual(notes.sequential, expected.sequential);
        assert.deepEqual(notes.blocks, []);
      }
    });
  }

  test('input that ends inside a block leaves the verdict to a decoder from the stream header', () => {
    const { notes, parser } = parseAll(twoStreams.subarray(0, 5000), 1000);
    assert.deepEqual(notes.blocks, []);
    assert.deepEqual(parser.endOfInput(), { prefix: [header] });
  });
});
