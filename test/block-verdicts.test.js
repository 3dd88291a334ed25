// One verdict per input: forged and damaged multi-block files decoded by every path that can
// decode blocks side by side (the one-shot call and the streams with threads, the Web Streams,
// open()'s reads and streams, the command line from a file and from a pipe), each compared with
// sequential decoding (unxzSync, createUnxz with one thread) and with `xz -dc`: the same data,
// error code, message, and the same output before the error.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnAsync } = require('./helpers/child');
const fs = require('node:fs');
const path = require('node:path');
const kelvarin = require('..');
const promises = require('../lib/promises');
const forge = require('./helpers/forge');
const fx = require('./helpers/xz-fixtures');
const { BIN, makeTempDir, removeTempDir } = require('./helpers/cli');
const { sampleText, noisyText } = require('./helpers/samples');
const { drain: drainStream } = require('./helpers/streams');

const THREADS = 4;

// A file of 16 blocks of 4 KiB whose headers record their sizes, as xz's threaded encoder
// writes them.
function base(args = []) {
  return fx.xz(['-T2', '--block-size=4KiB', ...args], sampleText(65536));
}

// A copy of `file` changed by `change(streams)`, which edits the parsed structure in place.
function forged(file, change) {
  const streams = forge.parse(file);
  change(streams);
  return forge.write(streams);
}

// An empty block (LZMA2's end marker alone) with sizes in its header, for a stream of `check`.
function emptyBlock(like, checkBytes) {
  const fields = forge.parseBlockHeader(like.header);
  return {
    header: forge.blockHeader({
      compressedSize: 1,
      uncompressedSize: 0,
      filterFlags: fields.filterFlags,
      filterCount: (fields.flags & 0x03) + 1,
    }),
    data: Buffer.from([0x00]),
    check: checkBytes,
    uncompressedSize: 0,
  };
}

// The inputs, each a shape that the parallel paths must judge as sequential decoding does.
function inputs() {
  const file = base();
  const parsed = forge.parse(file);
  const lzma2 = parsed[0].blocks[0];
  const large = fx.xz(['-T2', '--block-size=64KiB'], sampleText(1 << 20));
  const claimsHuge = Buffer.concat([
    file.subarray(0, 12),
    forge.blockHeader({
      compressedSize: 2 ** 40,
      filterFlags: forge.parseBlockHeader(lzma2.header).filterFlags,
      filterCount: 1,
    }),
    Buffer.alloc(1 << 20),
  ]);
  return {
    'a good file': file,
    'an index record that claims 0 bytes for a block of 4 KiB': forged(file, ([s]) => {
      s.blocks[4].record = { uncompressedSize: 0 };
    }),
    'an empty block whose check is wrong': forged(file, ([s]) => {
      s.blocks.splice(4, 0, emptyBlock(lzma2, Buffer.alloc(8, 0x11)));
    }),
    'an empty block that is good': forged(file, ([s]) => {
      s.blocks.splice(4, 0, emptyBlock(lzma2, Buffer.alloc(8)));
    }),
    'check None in header and footer, blocks carrying CRC64': forged(file, ([s]) => {
      s.headerFlags = Buffer.from([0, 0]);
      s.footerFlags = Buffer.from([0, 0]);
    }),
    'an index record that understates a block': forged(file, ([s]) => {
      s.blocks[2].record = { uncompressedSize: 10 };
    }),
    'an index record whose unpadded size is one more': forged(file, ([s]) => {
      s.blocks[6].record = { unpaddedSize: s.blocks[6].header.length + s.blocks[6].data.length + 9 };
    }),
    'a block header that overstates its compressed size': forged(file, ([s]) => {
      const b = s.blocks[3];
      s.blocks[3] = forge.withHeaderSizes(b, { compressedSize: b.data.length + 1, uncompressedSize: true });
    }),
    'a block header that understates its decoded size': forged(file, ([s]) => {
      const b = s.blocks[3];
      s.blocks[3] = forge.withHeaderSizes(b, { compressedSize: true, uncompressedSize: b.uncompressedSize - 1 });
    }),
    'a flipped byte inside a block': fx.flip(file, 12 + parsed[0].blocks.slice(0, 5)
      .reduce((n, b) => n + b.header.length + Math.ceil(b.data.length / 4) * 4 + 8, 0) + 40),
    'a file cut inside a block': file.subarray(0, Math.floor(file.length * 0.6)),
    'a header that claims 2^40 compressed bytes': claimsHuge,
    'later block headers without sizes': forged(file, ([s]) => {
      s.blocks = s.blocks.map((b, i) => (i === 0 ? b
        : forge.withHeaderSizes(b, { compressedSize: null, uncompressedSize: null })));
    }),
    'two streams with padding, a block of the second corrupt': Buffer.concat([
      file, Buffer.alloc(8), fx.flip(base(['-C', 'crc32']), 12 + 200),
    ]),
    // The index matches the cut block, its header still claims the bytes it had: sequential
    // decoding reads on through the first stream's end into the second, and fails there as
    // corrupt, where open(), which takes the stream's bounds from the index, ran out of input.
    // Cut by 122 bytes, the block's data goes on as valid LZMA2 up to the stream's end.
    'the last block of the first of two streams cut short, its header keeping its sizes':
      Buffer.concat([
        forged(file, ([s]) => {
          const last = s.blocks[s.blocks.length - 1];
          last.data = last.data.subarray(0, last.data.length - 122);
        }),
        Buffer.alloc(8),
        base(['-C', 'crc32']),
      ]),
    'two index records trading sizes, the file cut after them inside the index': (() => {
      const traded = forged(file, ([s]) => {
        s.blocks[8].record = { unpaddedSize: s.blocks[8].header.length + s.blocks[8].data.length + 8 + 4 };
        s.blocks[9].record = { unpaddedSize: s.blocks[9].header.length + s.blocks[9].data.length + 8 - 4 };
      });
      // The cut falls after the traded records and before the index's padding.
      const indexSize = (traded.readUInt32LE(traded.length - 8) + 1) * 4;
      return traded.subarray(0, traded.length - 12 - indexSize + 50);
    })(),
    'two index records trading sizes, the file whole': forged(file, ([s]) => {
      s.blocks[8].record = { unpaddedSize: s.blocks[8].header.length + s.blocks[8].data.length + 8 + 4 };
      s.blocks[9].record = { unpaddedSize: s.blocks[9].header.length + s.blocks[9].data.length + 8 - 4 };
    }),
    'many blocks of 64 bytes': fx.xz(['-T2', '--block-size=64'], sampleText(128000)),
    'many blocks of 64 bytes, one byte flipped in the middle': (() => {
      const small = fx.xz(['-T2', '--block-size=64'], sampleText(128000));
      return fx.flip(small, Math.floor(small.length / 2), 0x10);
    })(),
    'a later block header that claims 2^40 compressed bytes': Buffer.concat([
      forged(file, ([s]) => {
        s.blocks = s.blocks.slice(0, 3);
      }).subarray(0, 12 + parsed[0].blocks.slice(0, 3)
        .reduce((n, b) => n + b.header.length + Math.ceil(b.data.length / 4) * 4 + 8, 0)),
      claimsHuge.subarray(12),
    ]),
    'a wrong CRC64 in a later block': forged(file, ([s]) => {
      s.blocks[9].check = Buffer.from(s.blocks[9].check).fill(0x5a, 0, 1);
    }),
    'a later block header whose CRC32 is wrong': (() => {
      let at = 12;
      for (const b of parsed[0].blocks.slice(0, 7)) at += b.header.length + Math.ceil(b.data.length / 4) * 4 + 8;
      return fx.flip(file, at + parsed[0].blocks[7].header.length - 1);
    })(),
    'a block header that understates its compressed size': forged(file, ([s]) => {
      const b = s.blocks[5];
      s.blocks[5] = forge.withHeaderSizes(b, { compressedSize: b.data.length - 4, uncompressedSize: true });
    }),
    'later block headers that give only the compressed size': forged(file, ([s]) => {
      s.blocks = s.blocks.map((b, i) => (i === 0 ? b
        : forge.withHeaderSizes(b, { compressedSize: true, uncompressedSize: null })));
    }),
    'the first block header with sizes, the others without, and a block of them corrupt':
      forged(file, ([s]) => {
        s.blocks = s.blocks.map((b, i) => (i === 0 ? b
          : forge.withHeaderSizes(b, { compressedSize: null, uncompressedSize: null })));
        s.blocks[6] = { ...s.blocks[6], data: fx.flip(s.blocks[6].data, 30, 0x08) };
      }),
    'an index record one byte long, in the last block': forged(file, ([s]) => {
      const last = s.blocks[s.blocks.length - 1];
      last.record = { uncompressedSize: last.uncompressedSize + 1 };
    }),
    'a flipped byte in one of many blocks of 64 bytes': (() => {
      const small = fx.xz(['-T2', '--block-size=64'], sampleText(128000));
      const [stream] = forge.parse(small);
      const at = 12 + stream.blocks.slice(0, 1000)
        .reduce((n, b) => n + b.header.length + Math.ceil(b.data.length / 4) * 4 + 8, 0) + 20;
      return fx.flip(small, at);
    })(),
    // Blocks large enough that one-shot decoding with threads splits them into several jobs.
    'check None in header and footer over CRC64 blocks of 64 KiB': forged(large, ([s]) => {
      s.headerFlags = Buffer.from([0, 0]);
      s.footerFlags = Buffer.from([0, 0]);
    }),
    'an index record that claims 0 bytes for a block of 64 KiB': forged(large, ([s]) => {
      s.blocks[4].record = { uncompressedSize: 0 };
    }),
    // The sequential decoder takes over at the second stream with 600000 bytes out; the cut
    // block's LZMA2 chunk reads on into the bytes after it, and what liblzma gives out of them
    // before the error ends with the output window it was found in, which for one decoder of
    // the whole file ends at 1 MiB, inside the chunk.
    'a second stream without sizes in its block headers, a block of it cut short': (() => {
      const text = noisyText(1200000, 7);
      const second = forged(fx.xz(['-1', '-T1', '--block-size=150000', '-C', 'none'],
        text.subarray(600000)), ([s]) => {
        const b = s.blocks[2];
        s.blocks[2] = { ...b, data: b.data.subarray(0, b.data.length - 40) };
      });
      return Buffer.concat([fx.xz(['-T2', '--block-size=100000'], text.subarray(0, 600000)),
        second]);
    })(),
    'blocks of 64 bytes, a record 1 byte short': forged(
      fx.xz(['-T2', '--block-size=64'], sampleText(300000)), ([s]) => {
        s.blocks[3000].record = { uncompressedSize: 63 };
      }),
  };
}

// What a path answered: its output (all of it, or what it gave out before the error) and the
// error's code and message.
function verdict(data, error = null) {
  return {
    data: Buffer.concat(data),
    error: error === null ? null : { code: error.code, message: error.message },
  };
}

// Everything a Node stream gives out, up to its end or its error.
async function drain(stream) {
  const { output, error } = await drainStream(stream);
  return verdict([output], error);
}

async function drainWeb(readable) {
  const data = [];
  const reader = readable.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return verdict(data);
      data.push(Buffer.from(value));
    }
  } catch (error) {
    return verdict(data, error);
  }
}

function decodeSync(input) {
  try {
    return verdict([kelvarin.unxzSync(input)]);
  } catch (error) {
    return verdict([], error);
  }
}

async function decodePromise(input, threads) {
  try {
    return verdict([await promises.unxz(input, { threads })]);
  } catch (error) {
    return verdict([], error);
  }
}

function decodeStream(input, threads) {
  const stream = kelvarin.createUnxz({ threads });
  stream.end(input);
  return drain(stream);
}

function decodeWeb(input, threads) {
  const body = new Blob([input]).stream();
  return drainWeb(body.pipeThrough(new kelvarin.XzDecompressionStream({ threads })));
}

async function openRead(file, threads) {
  let handle;
  try {
    handle = await kelvarin.open(file, { threads });
    const buffer = Buffer.alloc(handle.size);
    const { bytesRead } = await handle.read(buffer, 0, buffer.length, 0);
    return verdict([buffer.subarray(0, bytesRead)]);
  } catch (error) {
    return verdict([], error);
  } finally {
    if (handle !== undefined) await handle.close();
  }
}

async function openStream(file, threads) {
  let handle;
  try {
    handle = await kelvarin.open(file, { threads });
    return await drain(handle.createReadStream());
  } catch (error) {
    return verdict([], error);
  } finally {
    if (handle !== undefined) await handle.close();
  }
}

// The command line's answer as { stdout, status, message }, from the file or from a pipe.
async function cli(file, fromPipe) {
  const args = fromPipe ? ['-dc', `-T${THREADS}`] : ['-dc', `-T${THREADS}`, file];
  const run = await spawnAsync(process.execPath, [BIN, ...args], {
    input: fromPipe ? fs.readFileSync(file) : Buffer.alloc(0),
    timeout: 60_000,
  });
  return { stdout: run.stdout, status: run.status, message: forge.xzMessage(run.stderr.toString()) };
}

// Rows known not to hold yet, by input and path (`${input} / ${path}`): none now.
const kTodo = {};

// Every input has a file of its own and every path only reads it, so the inputs and their paths
// run side by side.
describe('every parallel path answers as sequential decoding does', { concurrency: true }, () => {
  let dir;
  const cases = inputs();
  before(() => {
    dir = makeTempDir('kelvarin-verdicts-');
  });
  after(() => removeTempDir(dir));

  let n = 0;
  for (const [name, input] of Object.entries(cases)) {
    const fileName = `input-${n++}.xz`;
    describe(name, { concurrency: true }, () => {
      let file;
      let expected;
      let prefix;
      let xz;
      before(async () => {
        file = path.join(dir, fileName);
        fs.writeFileSync(file, input);
        expected = decodeSync(input);
        prefix = await decodeStream(input, 1);
        xz = forge.xzVerdict(input);
      });
      const todo = (pathName) => kTodo[`${name} / ${pathName}`];

      test('sequential decoding agrees with xz', { todo: todo('sequential') }, () => {
        assert.equal(expected.error === null, xz.ok, `xz says: ${xz.message}`);
        if (expected.error !== null) assert.equal(expected.error.message, xz.message);
        assert.deepEqual(prefix.error, expected.error);
        assert.ok(prefix.data.equals(xz.stdout), 'createUnxz gives out what xz -dc writes');
        if (expected.error === null) assert.ok(expected.data.equals(xz.stdout));
      });

      const whole = {
        'unxz with threads': () => decodePromise(input, THREADS),
        'open() read with threads': () => openRead(file, THREADS),
      };
      for (const [pathName, run] of Object.entries(whole)) {
        test(pathName, { todo: todo(pathName) }, async () => {
          const got = await run();
          assert.deepEqual(got.error, expected.error);
          if (expected.error === null) assert.ok(got.data.equals(expected.data));
        });
      }

      test('createUnxz with threads', { todo: todo('createUnxz with threads') }, async () => {
        const got = await decodeStream(input, THREADS);
        assert.deepEqual(got.error, expected.error);
        assert.equal(got.data.length, prefix.data.length, 'bytes given out before the verdict');
        assert.ok(got.data.equals(prefix.data));
      });

      // A Web stream that errors drops the chunks still queued in it, so what a reader gets
      // before the verdict is some part of what sequential decoding gives out.
      test('XzDecompressionStream with threads',
        { todo: todo('XzDecompressionStream with threads') }, async () => {
          const got = await decodeWeb(input, THREADS);
          assert.deepEqual(got.error, expected.error);
          if (expected.error === null) assert.ok(got.data.equals(expected.data));
          else assert.ok(got.data.equals(prefix.data.subarray(0, got.data.length)));
        });

      // open()'s streams give out whole blocks only, each checked: what comes before the
      // verdict is sequential decoding's output up to the start of a block.
      test('open() stream with threads', { todo: todo('open() stream with threads') }, async () => {
        const got = await openStream(file, THREADS);
        assert.deepEqual(got.error, expected.error);
        assert.ok(got.data.length <= prefix.data.length);
        assert.ok(got.data.equals(prefix.data.subarray(0, got.data.length)));
      });

      for (const fromPipe of [false, true]) {
        const pathName = `the command line from ${fromPipe ? 'a pipe' : 'a file'}`;
        test(pathName, { todo: todo(pathName) }, async () => {
          const got = await cli(file, fromPipe);
          assert.equal(got.status === 0, xz.ok, got.message);
          assert.equal(got.message, xz.message);
          assert.ok(got.stdout.equals(xz.stdout), 'the command line writes what xz -dc writes');
        });
      }
    });
  }
});
