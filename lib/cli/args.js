// The command line's options: parsed with util.parseArgs, then turned into one settings object.
// Bad values raise UsageError, which the caller prints in xz's words.
'use strict';

const os = require('node:os');
const { parseArgs } = require('node:util');

class UsageError extends Error {
  // `lines` are printed one per line after "kelvarin: "; `tryHelp` adds the pointer to --help.
  constructor(lines, { tryHelp = false } = {}) {
    super(lines[0]);
    this.lines = lines;
    this.tryHelp = tryHelp;
  }
}

const OPTIONS = {
  compress: { type: 'boolean', short: 'z' },
  decompress: { type: 'boolean', short: 'd' },
  uncompress: { type: 'boolean' },
  test: { type: 'boolean', short: 't' },
  list: { type: 'boolean', short: 'l' },
  keep: { type: 'boolean', short: 'k' },
  force: { type: 'boolean', short: 'f' },
  stdout: { type: 'boolean', short: 'c' },
  'to-stdout': { type: 'boolean' },
  extreme: { type: 'boolean', short: 'e' },
  threads: { type: 'string', short: 'T' },
  check: { type: 'string', short: 'C' },
  memlimit: { type: 'string', short: 'M' },
  verbose: { type: 'boolean', short: 'v', multiple: true },
  quiet: { type: 'boolean', short: 'q', multiple: true },
  robot: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'V' },
};
for (let level = 0; level <= 9; level++) {
  OPTIONS[String(level)] = { type: 'boolean', short: String(level) };
}

const MODES = { compress: 'compress', decompress: 'decompress', uncompress: 'decompress',
  test: 'test', list: 'list' };
const CHECKS = ['none', 'crc32', 'crc64', 'sha256'];

const MULTIPLIERS = { k: 2 ** 10, m: 2 ** 20, g: 2 ** 30 };

// A size with an optional K, M or G suffix (also written KiB or KB, all powers of 1024), a
// percentage of the machine's RAM, or 0 or "max" for no limit. Returns bytes, or undefined for
// no limit.
function parseMemlimit(text, totalMemory = os.totalmem()) {
  if (text === 'max' || text === '0') return undefined;
  const percent = /^(\d+)%$/.exec(text);
  if (percent) {
    const value = Number(percent[1]);
    if (value < 1 || value > 100) {
      throw new UsageError([`${text}: Value out of range`]);
    }
    return Math.floor((totalMemory * value) / 100);
  }
  const match = /^(\d+)(.*)$/.exec(text);
  if (!match) throw new UsageError([`${text}: Value is not a non-negative decimal integer`]);
  const suffix = /^([kmg])(?:i?b)?$/i.exec(match[2]);
  if (match[2] !== '' && !suffix) {
    throw new UsageError([
      `${text}: Invalid multiplier suffix`,
      "Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).",
    ]);
  }
  const bytes = Number(match[1]) * (suffix ? MULTIPLIERS[suffix[1].toLowerCase()] : 1);
  if (!Number.isSafeInteger(bytes)) throw new UsageError([`${text}: Value out of range`]);
  return bytes === 0 ? undefined : bytes;
}

function parseThreads(text) {
  if (!/^\d+$/.test(text)) throw new UsageError([`${text}: Value is not a non-negative decimal integer`]);
  const threads = Number(text);
  if (threads > 16384) throw new UsageError([`${text}: Value out of range`]);
  return threads;
}

// parseArgs's own errors, reworded the way getopt words them for xz.
function usageFromParseError(error, argv) {
  if (error.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION') {
    const option = /'([^']*)'/.exec(error.message);
    const name = option ? option[1] : '';
    const shown = name.startsWith('--')
      ? `unrecognized option '${name}'`
      : `invalid option -- '${name.replace(/^-/, '')}'`;
    return new UsageError([shown], { tryHelp: true });
  }
  if (error.code === 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE') {
    // A missing value can only belong to the last argument, which tells how it was spelled.
    const last = argv[argv.length - 1] || '';
    const shown = last.startsWith('--')
      ? `option '${last}' requires an argument`
      : `option requires an argument -- '${last.slice(-1)}'`;
    return new UsageError([shown], { tryHelp: true });
  }
  return new UsageError([error.message], { tryHelp: true });
}

// Reads argv (without node and the script) into the settings the tool runs with.
function parseCommandLine(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv, options: OPTIONS, allowPositionals: true, strict: true, tokens: true,
    });
  } catch (error) {
    throw usageFromParseError(error, argv);
  }
  const settings = {
    mode: 'compress',
    keep: false,
    force: false,
    stdout: false,
    preset: 6,
    extreme: false,
    threads: 1,
    check: 'crc64',
    memlimit: undefined,
    verbosity: 0,
    quietness: 0,
    robot: false,
    help: false,
    version: false,
    files: parsed.positionals,
  };
  // Tokens keep the order, so the last of -z/-d/-t/-l and the last preset digit win, as in xz.
  for (const token of parsed.tokens) {
    if (token.kind !== 'option') continue;
    const { name, value } = token;
    if (Object.hasOwn(MODES, name)) settings.mode = MODES[name];
    else if (/^\d$/.test(name)) settings.preset = Number(name);
    else if (name === 'keep') settings.keep = true;
    else if (name === 'force') settings.force = true;
    else if (name === 'stdout' || name === 'to-stdout') settings.stdout = true;
    else if (name === 'extreme') settings.extreme = true;
    else if (name === 'threads') settings.threads = parseThreads(value);
    else if (name === 'memlimit') settings.memlimit = parseMemlimit(value);
    else if (name === 'verbose') settings.verbosity++;
    else if (name === 'quiet') settings.quietness++;
    else if (name === 'robot') settings.robot = true;
    else if (name === 'help') settings.help = true;
    else if (name === 'version') settings.version = true;
    else if (name === 'check') {
      if (!CHECKS.includes(value)) throw new UsageError([`${value}: Unsupported integrity check type`]);
      settings.check = value;
    }
  }
  return settings;
}

module.exports = { parseCommandLine, parseMemlimit, parseThreads, UsageError };
