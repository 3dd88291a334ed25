// What the detailed listing learns from liblzma about one block header, asked through the .xz
// stream decoder alone: whether liblzma accepts the header, how much memory a decoder of its
// filter chain needs, and that chain written out the way the xz tool writes it.
'use strict';

const native = require('../binding');
const { firstStepVerdict } = require('../engine/coder');
const { parseBlockHeader } = require('./block-index');
const format = require('../format/xz');
const { crc32 } = require('../format/crc32');

const { LZMA_OK, LZMA_OPTIONS_ERROR, LZMA_DATA_ERROR, LZMA_MEMLIMIT_ERROR } = native;
const { kFilterLzma2 } = format;

const kUint64Max = 2n ** 64n - 1n;
// A decoder's options must name a check, a preset and a filter chain, which it does not use.
const kDecoderOptions = Object.freeze({
  check: native.LZMA_CHECK_NONE,
  preset: native.LZMA_PRESET_DEFAULT,
  filters: Object.freeze([kFilterLzma2]),
});
// Every filter chain needs more than one byte of memory, so under this limit liblzma stops at
// the memory check of every header it accepts, before it sets up a block decoder. (A limit of
// 0 would mean the same to liblzma, which takes it as 1.)
const kTinyLimit = 1n;
// An LZMA2 filter with the smallest dictionary, as the filter a probe header adds.
const kSmallestLzma2 = Object.freeze({ id: kFilterLzma2, properties: Buffer.from([0]) });

// The names and options that lzma_str_from_filters writes with LZMA_STR_DECODER |
// LZMA_STR_GETOPT_LONG, for every filter that liblzma can read from a block header. (LZMA1's id
// lies in the range the format reserves, where liblzma refuses any filter id as corrupt.)
// Each options function gets properties that liblzma has accepted.
const kFilterText = new Map([
  [kFilterLzma2, ['lzma2', (p) => `dict=${sizeText(format.lzma2DictionarySize(p[0]))}`]],
  [format.kFilterDelta, ['delta', (p) => `dist=${p[0] + 1}`]],
  [format.kFilterX86, ['x86', bcjOptions]],
  [format.kFilterPowerpc, ['powerpc', bcjOptions]],
  [format.kFilterIa64, ['ia64', bcjOptions]],
  [format.kFilterArm, ['arm', bcjOptions]],
  [format.kFilterArmthumb, ['armthumb', bcjOptions]],
  [format.kFilterSparc, ['sparc', bcjOptions]],
  [format.kFilterArm64, ['arm64', bcjOptions]],
]);

// A BCJ filter's one option, its start offset, which liblzma leaves out when it is zero (or when
// the header gives no properties at all).
function bcjOptions(properties) {
  const start = properties.length === 4 ? properties.readUInt32LE(0) : 0;
  return start === 0 ? '' : `start=${sizeText(start)}`;
}

// A 32-bit option in liblzma's notation: with the largest of KiB, MiB and GiB that divides it.
function sizeText(value) {
  if (value === 0) return '0';
  const suffixes = ['', 'KiB', 'MiB', 'GiB'];
  let suffix = 0;
  while (value % 1024 === 0 && suffix < suffixes.length - 1) {
    value /= 1024;
    suffix++;
  }
  return `${value}${suffixes[suffix]}`;
}

// The chain as `xz -lvv` prints it, such as "--delta=dist=4 --lzma2=dict=8MiB", or null when a
// filter has no name here, where lzma_str_from_filters fails with LZMA_OPTIONS_ERROR.
function filterChainText(filters) {
  const parts = [];
  for (const { id, properties } of filters) {
    const entry = kFilterText.get(id);
    if (entry === undefined) return null;
    const options = entry[1](properties);
    parts.push(options === '' ? `--${entry[0]}` : `--${entry[0]}=${options}`);
  }
  return parts.join(' ');
}

// The verdict of liblzma's stream decoder, limited to `memlimit` bytes, on a stream that starts
// with `streamHeader` and `header`: LZMA_OK when it has accepted the block header and waits for
// the block's data, or the error it stopped at.
function decoderVerdict(streamHeader, header, memlimit) {
  return firstStepVerdict({ ...kDecoderOptions, memlimit }, Buffer.concat([streamHeader, header]));
}

// Reads block headers for the detailed listing. It remembers what it has worked out for each
// filter chain, since the blocks of a file usually share theirs: finding a chain's memory
// needs some forty decoders.
class BlockHeaderReader {
  // `confirm` false keeps every probe's dictionary small, for a block that liblzma has just
  // refused for its memory: the usage with the real dictionary is then the guess below, without
  // the probes that would allocate that dictionary (a hostile header can ask for gigabytes), or
  // 2^64 - 1 where there is no guess.
  constructor({ confirm = true } = {}) {
    this.confirm = confirm;
    this.memoryUsages = new Map();
    this.filterVerdicts = new Map();
  }

  // liblzma's verdict on the block header at the start of `bytes`, in the stream whose 12-byte
  // header is `streamHeader`: LZMA_OK when lzma_block_header_decode accepts it, or its error. As
  // for the xz tool, a zero first byte (an index indicator) or a header longer than `bytes` is
  // LZMA_DATA_ERROR.
  verdict(streamHeader, bytes) {
    return this.judge(streamHeader, bytes).status;
  }

  // Decodes the block header at the start of `bytes` as verdict() does. Returns { status }; on
  // LZMA_OK also `header` (as parseBlockHeader reads it, with its size fields as BigInts, exact
  // past 2^53), `memoryUsage` (a BigInt: lzma_raw_decoder_memusage of the chain, or 2^64 - 1
  // for a chain that no decoder can run) and `filterChain` (its text, or null when liblzma
  // could not write it out).
  read(streamHeader, bytes) {
    const { status, runnable } = this.judge(streamHeader, bytes);
    if (status !== LZMA_OK) return { status };
    // The filters from the header without its size fields, which parseBlockHeader refuses past
    // 2^53 where liblzma reads them; the sizes from the header itself.
    const header = {
      ...parseBlockHeader(format.withoutSizeFields(bytes)),
      ...format.blockHeaderSizeFields(bytes),
    };
    return {
      status,
      header,
      memoryUsage: runnable ? this.memoryUsage(streamHeader, bytes, header) : kUint64Max,
      filterChain: filterChainText(header.filters),
    };
  }

  // { status, runnable }: the verdict, and on LZMA_OK whether a decoder can run the chain.
  judge(streamHeader, bytes) {
    if (bytes.length === 0 || bytes[0] === format.kIndexIndicator ||
      format.blockHeaderSize(bytes[0]) > bytes.length) {
      return { status: LZMA_DATA_ERROR };
    }
    const status = decoderVerdict(streamHeader, bytes, kTinyLimit);
    // Under a one-byte limit the decoder should never get past the memory check; if it does,
    // it has accepted the header all the same.
    if (status === LZMA_MEMLIMIT_ERROR || status === LZMA_OK) {
      return { status: LZMA_OK, runnable: true };
    }
    if (status === LZMA_OPTIONS_ERROR && this.acceptsEachFilter(streamHeader, bytes)) {
      return { status: LZMA_OK, runnable: false };
    }
    return { status };
  }

  // The stream decoder refuses a chain that no decoder can run (LZMA2 twice, or a delta filter
  // last) with LZMA_OPTIONS_ERROR, as it refuses a header that lzma_block_header_decode
  // refuses, but the xz tool lists such a chain. So after LZMA_OPTIONS_ERROR the header counts
  // as accepted if its fields pass parseBlockHeader (which judges the flags, the filter fields
  // and the padding as liblzma does) and liblzma reads each of its filters in a chain of its
  // own: the filter alone, or the filter before LZMA2.
  acceptsEachFilter(streamHeader, bytes) {
    let header;
    try {
      // The header without its size fields, since parseBlockHeader refuses sizes past 2^53,
      // which liblzma reads.
      header = parseBlockHeader(format.withoutSizeFields(bytes));
    } catch {
      return false;
    }
    return header.filters.every((filter) => {
      const key = format.filterFlags(filter).toString('hex');
      let accepted = this.filterVerdicts.get(key);
      if (accepted === undefined) {
        accepted = [format.writeBlockHeader([filter]),
          format.writeBlockHeader([filter, kSmallestLzma2])]
          .some((probe) => probe !== null &&
            decoderVerdict(streamHeader, probe, kTinyLimit) === LZMA_MEMLIMIT_ERROR);
        this.filterVerdicts.set(key, accepted);
      }
      return accepted;
    });
  }

  // liblzma's stream decoder refuses a block with LZMA_MEMLIMIT_ERROR exactly when
  // lzma_raw_decoder_memusage of its chain is above the decoder's limit, so the chain's memory
  // usage is the smallest limit under which the header passes: it passes under that limit and
  // fails under one byte less. A header that passes has the decoder set up, which allocates the
  // LZMA2 dictionary (lazily, but a sanitizer or valgrind makes it dear), so those probes are
  // kept few: the usage of the same chain with the smallest dictionary is searched for, and
  // the usage with the real one is guessed to lie as much higher as the dictionary is larger.
  // Only a guess that liblzma does not confirm leads to a search with the real dictionary.
  memoryUsage(streamHeader, bytes, header) {
    const key = header.filters.map(({ id, properties }) => `${id}:${properties.toString('hex')}`)
      .join(' ');
    let usage = this.memoryUsages.get(key);
    if (usage !== undefined) return usage;
    const passes = (limit) => decoderVerdict(streamHeader, bytes, limit) !== LZMA_MEMLIMIT_ERROR;
    const last = header.filters.at(-1);
    const dictByte = last.properties[0];
    if (last.id === kFilterLzma2 && dictByte !== 0) {
      const small = header.filters.slice(0, -1).concat(kSmallestLzma2);
      const smallHeader = format.writeBlockHeader(small);
      if (smallHeader !== null) {
        const guess = this.memoryUsage(streamHeader, smallHeader, { filters: small }) +
          BigInt(format.lzma2DictionarySize(dictByte) - format.lzma2DictionarySize(0));
        if (guess < kUint64Max && (!this.confirm || (passes(guess) && !passes(guess - 1n)))) {
          usage = guess;
        }
      }
    }
    if (usage === undefined) {
      const smallest = last.id === kFilterLzma2 && dictByte === 0;
      usage = this.confirm || smallest ? searchLimit(passes) : kUint64Max;
    }
    this.memoryUsages.set(key, usage);
    return usage;
  }
}

// The smallest limit for which `passes(limit)` holds, for a test that fails under kTinyLimit
// and that, once it holds, holds for every larger limit: found by doubling a limit that fails,
// then halving the gap. 2^64 - 1 when even that fails.
function searchLimit(passes) {
  let low = kTinyLimit;
  let high = low * 2n;
  while (!passes(high)) {
    if (high === kUint64Max) return kUint64Max;
    low = high;
    high = high * 2n > kUint64Max ? kUint64Max : high * 2n;
  }
  while (high - low > 1n) {
    const middle = (low + high) / 2n;
    if (passes(middle)) high = middle;
    else low = middle;
  }
  return high;
}

// What the decoder of the block header that ends `consumed` (the input a decoder took in before
// liblzma refused the block) needs: the smallest memory limit under which liblzma takes the
// header. The header is found by its size byte and its CRC32; undefined when it is not in
// `consumed` (null or undefined for none), whose start may lie inside it.
function blockMemoryNeeded(consumed) {
  if (!consumed) return undefined;
  const end = consumed.length;
  for (let size = 8; size <= format.kBlockHeaderSizeMax && size <= end; size += 4) {
    const start = end - size;
    if (consumed[start] !== size / 4 - 1) continue;
    if (crc32(consumed.subarray(start, end - 4)) !== consumed.readUInt32LE(end - 4)) continue;
    const header = new BlockHeaderReader({ confirm: false }).read(format.writeStreamHeader(native.LZMA_CHECK_NONE),
      consumed.subarray(start, end));
    if (header.status === LZMA_OK && header.memoryUsage < 2n ** 53n) {
      return Number(header.memoryUsage);
    }
  }
  return undefined;
}

module.exports = { BlockHeaderReader, blockMemoryNeeded };
