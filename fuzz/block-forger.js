// A seeded forger of multi-block .xz files for the fuzzing of the block layer: it takes files
// that xz made apart into streams, blocks (header, compressed data, check) and index records,
// changes one or a few fields the way a hostile or broken writer would (index records, block
// header fields, checks, stream flags, footers, padding, truncations), and writes the file
// again with every CRC32 made right unless the forgery is of a CRC, so that only decoding can
// tell. The files are taken apart by the tests' forged-file writer (test/helpers/forge.js).
'use strict';

const { parseBlockHeader } = require('../lib/blocks/block-index');
const forge = require('../test/helpers/forge');
const fixtures = require('../test/helpers/xz-fixtures');
const samples = require('../test/helpers/samples');

// A file as test/helpers/forge.js takes it apart, with each stream's index records as a list
// of their own, which the forgeries may make longer or shorter than the blocks:
// { streams: [{ headerFlags, footerFlags, blocks: [{ header, data, check, uncompressedSize }],
// records, padding }] }. `backwardSize`, when set on a stream, replaces its footer's, and
// `footerDamage`, [offset, mask], spoils a footer byte after its CRC32 is made.
function parse(file) {
  const streams = forge.parse(file);
  for (const stream of streams) stream.records = stream.blocks.map(recordOf);
  return { streams };
}

function recordOf(block) {
  return {
    unpaddedSize: block.header.length + block.data.length + block.check.length,
    uncompressedSize: block.uncompressedSize,
  };
}

// The bytes of a model: each stream's header, its blocks with their padding, the index of its
// records and its footer, then its stream padding. (forge.write derives the index from the
// blocks, one record each, which cannot drop a record or forge the footer.)
function write(model) {
  const parts = [];
  for (const stream of model.streams) {
    parts.push(fixtures.streamHeader(0, { flags: stream.headerFlags }));
    for (const block of stream.blocks) {
      parts.push(block.header, block.data);
      parts.push(Buffer.alloc((4 - ((block.header.length + block.data.length) % 4)) % 4));
      parts.push(block.check);
    }
    const index = fixtures.index(stream.records);
    parts.push(index);
    const footer = fixtures.streamFooter(0, stream.backwardSize ?? index.length,
      { flags: stream.footerFlags });
    if (stream.footerDamage !== undefined) footer[stream.footerDamage[0]] ^= stream.footerDamage[1];
    parts.push(footer);
    parts.push(Buffer.alloc(stream.padding));
  }
  return Buffer.concat(parts);
}

// A block header with these sizes (null to leave one out) and filters ({ id, properties }).
function blockHeader({ compressedSize = null, uncompressedSize = null, filters }) {
  const flags = [];
  for (const filter of filters) {
    flags.push(...fixtures.vli(filter.id), ...fixtures.vli(filter.properties.length), ...filter.properties);
  }
  return forge.blockHeader({
    compressedSize,
    uncompressedSize,
    filterFlags: Buffer.from(flags),
    filterCount: filters.length,
  });
}

// The header's CRC32 made right after its bytes were changed.
function resealHeader(header) {
  const end = header.length - 4;
  header.writeUInt32LE(fixtures.crc32(header.subarray(0, end)), end);
  return header;
}

// The stream flags of a check id.
function checkFlags(id) {
  return Buffer.from([0x00, id]);
}

// An empty block, as a writer that starts a block and ends it at once would write it: a header
// with the filters of block `like`, the LZMA2 end marker and the check of no bytes (zeros for
// every check but SHA-256), which `corrupt` spoils.
function emptyBlock(like, checkLength, { corrupt = false } = {}) {
  const fields = forge.parseBlockHeader(like.header);
  const header = forge.blockHeader({ filterFlags: fields.filterFlags, filterCount: (fields.flags & 0x03) + 1 });
  const check = Buffer.alloc(checkLength);
  if (checkLength === 32) {
    Buffer.from('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 'hex').copy(check);
  }
  let data = Buffer.from([0x00]);
  if (corrupt) {
    // Without a check to spoil, the data is: an LZMA2 chunk that ends before it starts.
    if (checkLength > 0) check[0] ^= 0x01;
    else data = Buffer.from([0x01]);
  }
  return { header, data, check, uncompressedSize: 0 };
}

// The seeded generator of the fuzz runs, with the picks the forgeries make.
function makeRandom(seed) {
  const random = samples.makeRandom(seed);
  random.int = (n) => Math.floor(random() * n);
  random.pick = (list) => list[random.int(list.length)];
  return random;
}

// Changes to a number the way forged sizes come: off by one to three, a thousand times, zero,
// 2^40.
function forgedSize(random, value) {
  switch (random.int(6)) {
    case 0: return value + 1 + random.int(3);
    case 1: return Math.max(0, value - 1 - random.int(3));
    case 2: return value * 1000;
    case 3: return 0;
    case 4: return 2 ** 40;
    default: return value + (random.int(2) === 0 ? 4 : -4);
  }
}

// The forgeries, each a function (model, random) => the name of what it did. They change the
// model in place; `write` then makes the file.
const FORGERIES = [
  function recordUncompressed(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.records.length);
    const before = stream.records[i].uncompressedSize;
    stream.records[i].uncompressedSize = forgedSize(random, before);
    return `record ${i} uncompressed ${before} -> ${stream.records[i].uncompressedSize}`;
  },
  function recordUnpadded(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.records.length);
    const before = stream.records[i].unpaddedSize;
    stream.records[i].unpaddedSize = Math.max(5, forgedSize(random, before));
    return `record ${i} unpadded ${before} -> ${stream.records[i].unpaddedSize}`;
  },
  function recordsSwapped(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.records.length);
    const j = random.int(stream.records.length);
    [stream.records[i], stream.records[j]] = [stream.records[j], stream.records[i]];
    return `records ${i} and ${j} swapped`;
  },
  function recordsShifted(model, random) {
    // Two neighbouring records that still add up: a block boundary moved.
    const stream = random.pick(model.streams);
    if (stream.records.length < 2) return 'nothing (one record)';
    const i = random.int(stream.records.length - 1);
    const field = random.int(2) === 0 ? 'unpaddedSize' : 'uncompressedSize';
    const by = field === 'unpaddedSize' ? 4 * (1 + random.int(2)) : 1 + random.int(5000);
    stream.records[i][field] += by;
    stream.records[i + 1][field] = Math.max(field === 'unpaddedSize' ? 5 : 0, stream.records[i + 1][field] - by);
    return `records ${i} and ${i + 1}: ${field} moved by ${by}`;
  },
  function recordDropped(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.records.length);
    stream.records.splice(i, 1);
    return `record ${i} dropped`;
  },
  function headerSizes(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.blocks.length);
    const block = stream.blocks[i];
    const header = parseBlockHeader(block.header);
    const fields = { ...header };
    let what;
    switch (random.int(4)) {
      case 0:
        fields.compressedSize = forgedSize(random, header.compressedSize ?? block.data.length) || 1;
        what = `compressed size ${header.compressedSize} -> ${fields.compressedSize}`;
        break;
      case 1:
        fields.uncompressedSize = forgedSize(random, header.uncompressedSize ?? block.uncompressedSize);
        what = `uncompressed size ${header.uncompressedSize} -> ${fields.uncompressedSize}`;
        break;
      case 2:
        fields.compressedSize = null;
        fields.uncompressedSize = null;
        what = 'sizes left out';
        break;
      default:
        fields.compressedSize = block.data.length;
        fields.uncompressedSize = block.uncompressedSize;
        what = 'sizes put in';
    }
    block.header = blockHeader(fields);
    // The records follow the header, as a writer that believes its header would write them.
    if (random.int(2) === 0) stream.records[i] = recordOf(block);
    return `block ${i} header: ${what}`;
  },
  function headerFilter(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.blocks.length);
    const block = stream.blocks[i];
    const header = parseBlockHeader(block.header);
    const filters = header.filters.map((f) => ({ ...f, properties: Buffer.from(f.properties) }));
    let what;
    switch (random.int(4)) {
      case 0: {
        const last = filters[filters.length - 1];
        if (last.properties.length > 0) last.properties[0] = random.int(2) === 0 ? last.properties[0] + 1 : 40 + random.int(3);
        what = `dictionary property ${last.properties[0]}`;
        break;
      }
      case 1:
        filters[filters.length - 1].id = random.pick([0x03, 0x04, 0x0a, 0x22, 0x21 + 1]);
        what = `filter id ${filters[filters.length - 1].id}`;
        break;
      case 2:
        filters.unshift({ id: random.pick([0x04, 0x03]), properties: Buffer.alloc(0) });
        what = 'a BCJ filter in front';
        break;
      default:
        filters.push({ id: 0x21, properties: Buffer.from([0x08]) });
        what = 'a second LZMA2 filter';
    }
    block.header = blockHeader({ ...header, filters });
    stream.records[i] = recordOf(block);
    return `block ${i} filters: ${what}`;
  },
  function headerSizeByte(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.blocks.length);
    const header = stream.blocks[i].header;
    const before = header[0];
    header[0] = random.pick([0, before + 1, before - 1, 0xff]) & 0xff;
    if (random.int(2) === 0) resealHeader(header);
    return `block ${i} header size byte ${before} -> ${header[0]}`;
  },
  function headerByte(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.blocks.length);
    const header = stream.blocks[i].header;
    const at = 1 + random.int(header.length - 5);
    header[at] ^= 1 << random.int(8);
    if (random.int(3) !== 0) resealHeader(header);
    return `block ${i} header byte ${at} flipped`;
  },
  function checkValue(model, random) {
    const stream = random.pick(model.streams);
    const block = stream.blocks[random.int(stream.blocks.length)];
    if (block.check.length === 0) return 'nothing (no check)';
    block.check[random.int(block.check.length)] ^= 1 << random.int(8);
    return 'a check value flipped';
  },
  function checkKind(model, random) {
    // The flags announce another check than the blocks carry; the records stay as they are.
    const stream = random.pick(model.streams);
    const id = random.pick([0, 1, 4, 10, 2, 15]);
    const where = random.int(3);
    if (where !== 1) stream.headerFlags = checkFlags(id);
    if (where !== 0) stream.footerFlags = checkFlags(id);
    return `check id ${id} in the ${['header', 'footer', 'header and footer'][where]}`;
  },
  function streamFlagBits(model, random) {
    const stream = random.pick(model.streams);
    const flags = random.int(2) === 0 ? stream.headerFlags : stream.footerFlags;
    flags[random.int(2)] ^= 1 << random.int(8);
    return 'a stream flag bit flipped';
  },
  function footerBackwardSize(model, random) {
    const stream = random.pick(model.streams);
    const size = fixtures.index(stream.records).length;
    stream.backwardSize = Math.max(4, size + random.pick([-8, -4, 4, 8, 4000]));
    return `backward size ${size} -> ${stream.backwardSize}`;
  },
  function footerByte(model, random) {
    // A byte of the footer changed after its CRC32 was made: the CRC32 itself, the backward
    // size, the flags or the magic.
    const stream = random.pick(model.streams);
    stream.footerDamage = [random.int(12), 1 << random.int(8)];
    return `footer byte ${stream.footerDamage[0]} flipped`;
  },
  function data(model, random) {
    const stream = random.pick(model.streams);
    const block = stream.blocks[random.int(stream.blocks.length)];
    block.data[random.int(block.data.length)] ^= 1 << random.int(8);
    return 'a data byte flipped';
  },
  function dataTruncated(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.blocks.length);
    const block = stream.blocks[i];
    block.data = block.data.subarray(0, random.int(block.data.length));
    if (random.int(2) === 0) stream.records[i] = recordOf(block);
    return `block ${i} data cut to ${block.data.length}`;
  },
  function empty(model, random) {
    const stream = random.pick(model.streams);
    const i = random.int(stream.blocks.length + 1);
    const corrupt = random.int(2) === 0;
    const like = stream.blocks[Math.min(i, stream.blocks.length - 1)];
    const block = emptyBlock(like, like.check.length, { corrupt });
    stream.blocks.splice(i, 0, block);
    stream.records.splice(i, 0, recordOf(block));
    if (random.int(3) === 0) stream.records[i].uncompressedSize = forgedSize(random, 0);
    return `${corrupt ? 'a corrupt' : 'an'} empty block at ${i}`;
  },
  function padding(model, random) {
    const stream = random.pick(model.streams);
    stream.padding = random.pick([4, 8, 1, 2, 3, 4096, 5]);
    return `stream padding ${stream.padding}`;
  },
];

// The changes that cut a written file or add to it.
const CUTS = [
  (file, random) => [file.subarray(0, random.int(file.length)), 'cut short'],
  (file, random) => [file.subarray(0, file.length - 1 - random.int(40)), 'cut near the end'],
  (file, random) => [Buffer.concat([file, Buffer.from([random.int(256), 0x00, 0x00, 0x00])]), 'garbage after'],
];

// One forged file from `base` (an xz-made file that readIndex accepts): one to three forgeries
// and now and then a cut, chosen by `random`; one file in twenty is left as it is, for the
// paths to agree on good data too. Returns [bytes, what was done].
function forgeFile(base, random) {
  if (random() < 0.05) return [base, 'as xz made it'];
  const model = parse(base);
  const done = [];
  const count = 1 + (random() < 0.3 ? random.int(3) : 0);
  for (let k = 0; k < count; k++) {
    const forgery = random.pick(FORGERIES);
    // A header that an earlier forgery left unreadable cannot be forged further.
    let what;
    try {
      what = forgery(model, random);
    } catch (error) {
      what = `nothing (${error.message})`;
    }
    done.push(`${forgery.name}: ${what}`);
  }
  let file = write(model);
  if (random() < 0.1) {
    let what;
    [file, what] = random.pick(CUTS)(file, random);
    done.push(what);
  }
  return [file, done.join('; ')];
}

module.exports = { parse, write, emptyBlock, recordOf, checkFlags, makeRandom, forgeFile, FORGERIES };
