// The command line's options: read the way GNU getopt_long reads xz's (grouped short options,
// long options by any unambiguous prefix, options mixed with file names until "--"), first from
// XZ_DEFAULTS and XZ_OPT, then from argv, into one settings object. Bad values raise
// UsageError, which the caller prints in xz's words.
'use strict';

const { UsageError, unhandledOption } = require('../errors.js');

// Each option: its short letter if any, and whether it takes a value: 'none', 'required' or
// 'optional' (given only as --name=VALUE). The key names what the option does, so aliases share it.
const kLongOptions = [
  ['compress', 'z', 'none'], ['decompress', 'd', 'none'], ['uncompress', 'd', 'none'],
  ['test', 't', 'none'], ['list', 'l', 'none'],
  ['keep', 'k', 'none'], ['force', 'f', 'none'], ['stdout', 'c', 'none'], ['to-stdout', 'c', 'none'],
  ['single-stream', 'single-stream', 'none'], ['no-sparse', 'no-sparse', 'none'],
  ['suffix', 'S', 'required'], ['files', 'files', 'optional'], ['files0', 'files0', 'optional'],
  ['format', 'F', 'required'], ['check', 'C', 'required'], ['ignore-check', 'ignore-check', 'none'],
  ['block-size', 'block-size', 'required'], ['block-list', 'block-list', 'required'],
  ['memlimit-compress', 'memlimit-compress', 'required'],
  ['memlimit-decompress', 'memlimit-decompress', 'required'],
  ['memlimit-mt-decompress', 'memlimit-mt-decompress', 'required'],
  ['memlimit', 'M', 'required'], ['memory', 'M', 'required'],
  ['no-adjust', 'no-adjust', 'none'], ['threads', 'T', 'required'],
  ['flush-timeout', 'flush-timeout', 'required'],
  ['extreme', 'e', 'none'], ['fast', '0', 'none'], ['best', '9', 'none'],
  ['lzma1', 'lzma1', 'optional'], ['lzma2', 'lzma2', 'optional'],
  ['x86', 'x86', 'optional'], ['powerpc', 'powerpc', 'optional'], ['ia64', 'ia64', 'optional'],
  ['arm', 'arm', 'optional'], ['armthumb', 'armthumb', 'optional'], ['arm64', 'arm64', 'optional'],
  ['sparc', 'sparc', 'optional'], ['delta', 'delta', 'optional'],
  ['quiet', 'q', 'none'], ['verbose', 'v', 'none'], ['no-warn', 'Q', 'none'],
  ['robot', 'robot', 'none'], ['info-memory', 'info-memory', 'none'],
  ['help', 'h', 'none'], ['long-help', 'H', 'none'], ['version', 'V', 'none'],
].map(([name, key, argument]) => ({ name, key, argument }));

// The short options, with a colon after those that take a value, as in getopt. xz lists -r
// among them without handling it, so getopt takes it and xz then stops with the pointer to
// --help alone; kShortOptionsRefused holds such letters.
const kShortOptions = 'cC:defF:hHlkM:qQrS:tT:vVz0123456789';
const kShortOptionsRefused = 'r';

const kModes = { z: 'compress', d: 'decompress', t: 'test', l: 'list' };
const kBcjFilters = ['x86', 'powerpc', 'ia64', 'arm', 'armthumb', 'arm64', 'sparc'];
// The limits that xz puts on these values.
const kThreadsMax = 16384;
const kVliMax = 2n ** 63n - 1n;
const kFiltersMax = 4;

// Splits `args` into [key, value, spelling] options and file names, with getopt's messages for
// what it cannot read.
function getopt(args) {
  const options = [];
  const names = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--') {
      names.push(...args.slice(i + 1));
      break;
    }
    if (arg.startsWith('--')) {
      const equals = arg.indexOf('=');
      const name = arg.slice(2, equals === -1 ? undefined : equals);
      const option = findLong(name, arg);
      let value = equals === -1 ? undefined : arg.slice(equals + 1);
      if (option.argument === 'none' && value !== undefined) {
        throw new UsageError([`option '--${option.name}' doesn't allow an argument`], { tryHelp: true });
      }
      if (option.argument === 'required' && value === undefined) {
        if (i + 1 >= args.length) {
          throw new UsageError([`option '--${option.name}' requires an argument`], { tryHelp: true });
        }
        value = args[++i];
      }
      options.push([option.key, value, `--${option.name}`]);
    } else if (arg.startsWith('-') && arg.length > 1) {
      for (let j = 1; j < arg.length; j++) {
        const letter = arg[j];
        const at = letter === ':' ? -1 : kShortOptions.indexOf(letter);
        if (at === -1) throw new UsageError([`invalid option -- '${letter}'`], { tryHelp: true });
        if (kShortOptionsRefused.includes(letter)) throw new UsageError([], { tryHelp: true });
        if (kShortOptions[at + 1] !== ':') {
          options.push([letter, undefined, `-${letter}`]);
          continue;
        }
        let value = arg.slice(j + 1);
        if (value === '') {
          if (i + 1 >= args.length) {
            throw new UsageError([`option requires an argument -- '${letter}'`], { tryHelp: true });
          }
          value = args[++i];
        }
        options.push([letter, value, `-${letter}`]);
        break;
      }
    } else {
      names.push(arg);
    }
  }
  return { options, names };
}

// A long option by its name or an unambiguous prefix of it, as getopt_long finds it: the first
// option that the prefix begins is taken unless a later one differs from it in what it does or
// whether it takes a value (aliases are no ambiguity). The prefix may be empty, as in "--=",
// which begins every option. The messages name the argument as given, with any "=VALUE".
function findLong(name, arg) {
  const exact = kLongOptions.find((option) => option.name === name);
  if (exact) return exact;
  const matches = kLongOptions.filter((option) => option.name.startsWith(name));
  if (matches.length === 0) throw new UsageError([`unrecognized option '${arg}'`], { tryHelp: true });
  const [found] = matches;
  const ambiguous = matches.filter((option) => option !== found &&
    (option.key !== found.key || option.argument !== found.argument));
  if (ambiguous.length > 0) {
    const possibilities = [found, ...ambiguous].map((option) => `'--${option.name}'`).join(' ');
    throw new UsageError([`option '${arg}' is ambiguous; possibilities: ${possibilities}`],
      { tryHelp: true });
  }
  return found;
}

// An integer in [min, max] with an optional KiB, MiB or GiB suffix (also k, M, G, Ki, KB...),
// or "max" for `max`, as xz reads every number it takes. `name` is the option in messages. The
// bounds are BigInts where they pass 2 ** 53; the result is a Number, capped there.
function parseNumber(name, text, min, max) {
  const [low, high] = [BigInt(min), BigInt(max)];
  let result;
  if (text === 'max') {
    result = high;
  } else {
    const value = text.replace(/^[ \t]+/, '');
    if (!/^[0-9]/.test(value)) {
      throw new UsageError([`${value}: Value is not a non-negative decimal integer`]);
    }
    const digits = /^[0-9]+/.exec(value)[0];
    result = BigInt(digits);
    const suffix = value.slice(digits.length);
    if (suffix !== '') {
      const multiplier = { k: 10n, m: 20n, g: 30n }[suffix[0].toLowerCase()];
      if (multiplier === undefined || !['', 'i', 'iB', 'B'].includes(suffix.slice(1))) {
        throw new UsageError([
          `${suffix}: Invalid multiplier suffix`,
          "Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).",
        ]);
      }
      result <<= multiplier;
    }
  }
  // xz's numbers are 64 bits wide; one that does not fit is out of range like any other.
  if (result < low || result > high || result >= 2n ** 64n) {
    throw new UsageError([`Value of the option \`${name}' must be in the range [${low}, ${high}]`]);
  }
  return result > BigInt(Number.MAX_SAFE_INTEGER) ? Number.MAX_SAFE_INTEGER : Number(result);
}

// A memory usage limit: a size as above, a percentage of the machine's RAM, or 0 or "max" for
// none. Returns bytes, or undefined for no limit.
function parseMemlimit(text, totalMemory = require('node:os').totalmem(), name = 'memlimit') {
  if (text.endsWith('%')) {
    const percent = parseNumber(`${name}%`, text.slice(0, -1), 1, 100);
    return Math.floor((totalMemory * percent) / 100);
  }
  const bytes = parseNumber(name, text, 0, 2n ** 64n - 1n);
  return bytes === 0 || bytes === Number.MAX_SAFE_INTEGER ? undefined : bytes;
}

function parseThreads(text) {
  return parseNumber('threads', text, 0, kThreadsMax);
}

// The options of --lzma2: only preset=N[e] can be given to the native encoder; xz's other
// LZMA2 settings are refused with a message that says so.
const kLzma2Keys = ['preset', 'dict', 'lc', 'lp', 'pb', 'mode', 'nice', 'mf', 'depth'];

function parseLzma2(text) {
  const filter = { name: 'lzma2', preset: 6, extreme: false };
  if (text === undefined || text === '') return filter;
  for (const pair of text.split(',')) {
    if (pair === '') continue;
    const equals = pair.indexOf('=');
    const key = equals === -1 ? pair : pair.slice(0, equals);
    const value = equals === -1 ? '' : pair.slice(equals + 1);
    if (!kLzma2Keys.includes(key)) throw new UsageError([`${key}: Invalid option name`]);
    if (equals === -1 || value === '') throw new UsageError([`${pair}: Invalid option value`]);
    if (key !== 'preset') {
      throw new UsageError([`--lzma2=${text}: Only the preset of LZMA2 can be chosen; ` +
        'its other settings are not supported']);
    }
    const match = /^([0-9])(e?)$/.exec(value);
    if (!match) throw new UsageError([`Unsupported LZMA1/LZMA2 preset: ${value}`]);
    filter.preset = Number(match[1]);
    filter.extreme = match[2] === 'e';
  }
  return filter;
}

function defaultSettings() {
  return {
    mode: 'compress',
    keep: false,
    force: false,
    stdout: false,
    singleStream: false,
    sparse: true,
    suffix: null,
    filesFrom: null,
    format: 'auto',
    preset: 6,
    extreme: false,
    chain: null,
    threads: 1,
    threadsAutomatic: false,
    threadsForced: false,
    threadsGiven: false,
    blockSize: 0,
    flushTimeout: 0,
    check: 'crc64',
    // The limit for decompression; the other two sit beside it.
    memlimit: undefined,
    memlimitCompress: undefined,
    memlimitMtDecompress: undefined,
    autoAdjust: true,
    verbosity: 0,
    quietness: 0,
    noWarn: false,
    robot: false,
    infoMemory: false,
    help: false,
    longHelp: false,
    version: false,
    // The first of -h, -H, -V and --info-memory: it runs in place of any file, with the
    // settings given before it, as xz runs it the moment it reads it.
    immediate: null,
    files: [],
  };
}

// Applies one option to `settings`.
function applyOption(settings, key, value) {
  const s = settings;
  if (Object.hasOwn(kModes, key)) {
    s.mode = kModes[key];
  } else if (/^[0-9]$/.test(key)) {
    // A preset replaces a custom filter chain given before it, as in xz.
    s.preset = Number(key);
    s.chain = null;
  } else if (kBcjFilters.includes(key)) {
    if (value !== undefined && value !== '') {
      throw new UsageError([`--${key}=${value}: Options of the BCJ filters are not supported`]);
    }
    addFilter(s, { name: key });
  } else if (key === 'lzma2') {
    addFilter(s, parseLzma2(value));
  } else if (key === 'lzma1' || key === 'delta') {
    throw new UsageError([`--${key}: The ${key === 'lzma1' ? 'LZMA1' : 'Delta'} filter is not ` +
      'supported; only BCJ filters and LZMA2 can form a custom chain']);
  } else {
    applyModifier(s, key, value);
  }
}

function addFilter(s, filter) {
  if (s.chain === null) s.chain = [];
  if (s.chain.length === kFiltersMax) throw new UsageError(['Maximum number of filters is four']);
  s.chain.push(filter);
}

function applyModifier(s, key, value) {
  switch (key) {
    case 'k': s.keep = true; break;
    case 'f': s.force = true; break;
    case 'c': s.stdout = true; break;
    case 'e': s.extreme = true; s.chain = null; break;
    case 'q': s.quietness++; break;
    case 'v': s.verbosity++; break;
    case 'Q': s.noWarn = true; break;
    case 'h': s.help = true; break;
    case 'H': s.longHelp = true; break;
    case 'V': s.version = true; break;
    case 'single-stream': s.singleStream = true; break;
    case 'no-sparse': s.sparse = false; break;
    case 'robot': s.robot = true; break;
    case 'info-memory': s.infoMemory = true; break;
    case 'no-adjust': s.autoAdjust = false; break;
    case 'S':
      if (value === '' || value.includes('/')) throw new UsageError([`${value}: Invalid filename suffix`]);
      s.suffix = value;
      break;
    case 'files':
    case 'files0':
      s.filesFrom = { name: value === undefined ? '-' : value, delimiter: key === 'files' ? '\n' : '\0' };
      break;
    case 'F':
      if (!['auto', 'xz', 'lzma', 'alone', 'lzip', 'raw'].includes(value)) {
        throw new UsageError([`${value}: Unknown file format type`]);
      }
      if (value !== 'auto' && value !== 'xz') {
        throw new UsageError([`--format=${value}: Only the .xz format is supported`]);
      }
      s.format = value;
      break;
    case 'C':
      // The check names come with the coding options, loaded only when a check is named.
      if (!Object.hasOwn(require('../options.js').checks, value)) throw new UsageError([`${value}: Unsupported integrity check type`]);
      s.check = value;
      break;
    case 'ignore-check':
      throw new UsageError(['--ignore-check: Decompressing without verifying the integrity check ' +
        'is not supported']);
    case 'block-list':
      throw new UsageError(['--block-list: Blocks of differing sizes are not supported; ' +
        'use --block-size']);
    case 'block-size': s.blockSize = parseNumber('block-size', value, 0, kVliMax); break;
    case 'flush-timeout': s.flushTimeout = parseNumber('flush-timeout', value, 0, 2n ** 64n - 1n); break;
    case 'T':
      // A leading '+' asks for the multi-threaded form even for one thread, as xz 5.4 reads it.
      s.threads = parseThreads(value.startsWith('+') ? value.slice(1) : value);
      s.threadsAutomatic = s.threads === 0;
      s.threadsForced = value.startsWith('+');
      s.threadsGiven = true;
      break;
    case 'M': {
      const limit = parseMemlimit(value, undefined, 'memlimit');
      s.memlimitCompress = limit;
      s.memlimit = limit;
      s.memlimitMtDecompress = limit;
      break;
    }
    case 'memlimit-compress': s.memlimitCompress = parseMemlimit(value, undefined, key); break;
    case 'memlimit-decompress': s.memlimit = parseMemlimit(value, undefined, key); break;
    case 'memlimit-mt-decompress': s.memlimitMtDecompress = parseMemlimit(value, undefined, key); break;
    default:
      throw unhandledOption(key);
  }
}

const kImmediate = { h: 'help', H: 'long-help', V: 'version', 'info-memory': 'info-memory' };

// Applies an option unless one that runs at once came before it.
function applyInOrder(settings, key, value) {
  if (Object.hasOwn(kImmediate, key)) {
    applyOption(settings, key, value);
    if (settings.immediate === null) settings.immediate = kImmediate[key];
  } else if (settings.immediate === null) {
    applyOption(settings, key, value);
  }
}

// Splits an environment variable into words at blanks, as xz does with XZ_DEFAULTS and XZ_OPT.
function environmentWords(text) {
  return text.split(/[ \t\n\r\f\v]+/).filter((word) => word !== '');
}

// What the name the program was run as chooses before any option is read, by xz's rule: a name
// that holds "xzcat" decompresses to standard output, one that holds "unxz" decompresses, and
// "lzcat", "unlzma" and "lzma" do the same with the .lzma format. Whole command names are
// looked for, not "un" or "cat", so that a renamed program does not change its mode by chance.
const kNameModes = [
  ['xzcat', { mode: 'decompress', stdout: true }],
  ['unxz', { mode: 'decompress' }],
  ['lzcat', { mode: 'decompress', stdout: true, format: 'lzma' }],
  ['unlzma', { mode: 'decompress', format: 'lzma' }],
  ['lzma', { format: 'lzma' }],
];

// Reads XZ_DEFAULTS and XZ_OPT from `env`, then argv (without node and the script), into the
// settings the tool runs with. The later options win, so the command line overrides both.
// `program` is the name the tool was run as, which can choose the mode.
function parseCommandLine(argv, env = {}, program = 'kelvarin') {
  const settings = defaultSettings();
  const byName = kNameModes.find(([part]) => program.includes(part));
  if (byName !== undefined) Object.assign(settings, byName[1]);
  for (const variable of ['XZ_DEFAULTS', 'XZ_OPT']) {
    if (typeof env[variable] !== 'string') continue;
    // Words that are not options are ignored in the environment, as xz ignores them.
    for (const [key, value] of getopt(environmentWords(env[variable])).options) {
      applyInOrder(settings, key, value);
    }
  }
  const { options, names } = getopt(argv);
  for (const [key, value] of options) applyInOrder(settings, key, value);
  settings.files = names;
  // A name of the .lzma programs chooses a format that is not supported, unless an option
  // chose another; texts such as --help are still shown.
  if (settings.format === 'lzma' && settings.immediate === null) {
    throw new UsageError([`The .lzma format, which the name \`${program}' chooses, is not ` +
      'supported; only the .xz format is']);
  }
  return settings;
}

module.exports = { parseCommandLine, parseMemlimit };
