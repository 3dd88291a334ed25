// Number and time formatting for the command line, in the shapes xz prints: sizes with binary
// units, ratios, speeds, elapsed and remaining times, the progress line and the summary line.
'use strict';

const kUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

// A non-negative number with `digits` decimals, as C's printf("%.*f") writes it. Both round the
// exact binary value, so they differ only on an exact tie (12.25 to one decimal), which toFixed
// rounds up and printf to the even neighbour: 12.2, as xz prints it. A tie at `digits` decimals
// is a value whose double times 2^(digits + 1) is an odd integer.
function fixed(value, digits) {
  const scaled = value * 2 ** (digits + 1);
  if (!Number.isSafeInteger(scaled) || scaled % 2 !== 1) return value.toFixed(digits);
  // value * 10^digits lies halfway between `low` and `low + 1`; keep whichever is even.
  const low = (BigInt(scaled) * 5n ** BigInt(digits) - 1n) / 2n;
  const text = String(low % 2n === 0n ? low : low + 1n).padStart(digits + 1, '0');
  return digits === 0 ? text : `${text.slice(0, -digits)}.${text.slice(-digits)}`;
}

// A byte count as xz shows it: plain bytes below 10000, otherwise scaled by 1024 until at most
// five significant digits remain, with one decimal. `minUnit` (an index into kUnits) scales at
// least that far; `alsoBytes` appends the exact count.
function formatSize(bytes, { alsoBytes = false, minUnit = 0 } = {}) {
  if (minUnit === 0 && bytes < 10000) return `${bytes} B`;
  let value = bytes;
  let unit = 0;
  do {
    value /= 1024;
    unit++;
  } while (unit < minUnit || (value > 9999.9 && unit < kUnits.length - 1));
  const text = `${fixed(value, 1)} ${kUnits[unit]}`;
  return alsoBytes ? `${text} (${bytes} B)` : text;
}

// Compressed size over uncompressed size with three decimals, or "---" when it means nothing.
function formatRatio(compressed, uncompressed) {
  if (uncompressed === 0) return '---';
  const ratio = compressed / uncompressed;
  return ratio > 9.999 ? '---' : fixed(ratio, 3);
}

// The " = 0.768" or " > 9.999" part of a progress or summary line; a field of fixed width. With
// no uncompressed bytes (yet, or an empty file) there is no ratio, and xz then shows " > 9.999".
function ratioPart(compressed, uncompressed) {
  const ratio = uncompressed > 0 ? compressed / uncompressed : Infinity;
  return ratio > 9.999 ? ' > 9.999' : ` = ${fixed(ratio, 3)}`;
}

// Speed over the uncompressed side, in KiB/s at least and with at most three digits. Empty
// during the first three seconds, when it would mostly measure start-up.
function formatSpeed(uncompressedBytes, elapsedMs) {
  if (elapsedMs < 3000) return '';
  const units = ['KiB/s', 'MiB/s', 'GiB/s'];
  let speed = uncompressedBytes / (elapsedMs / 1000) / 1024;
  let unit = 0;
  while (speed > 999) {
    speed /= 1024;
    if (++unit === units.length) return '';
  }
  return `${fixed(speed, speed > 9.9 ? 0 : 1)} ${units[unit]}`;
}

// Elapsed time as M:SS or H:MM:SS; empty below one second.
function formatElapsed(elapsedMs) {
  const seconds = Math.floor(elapsedMs / 1000);
  if (seconds < 1) return '';
  const s = String(seconds % 60).padStart(2, '0');
  if (seconds < 3600) return `${Math.floor(seconds / 60)}:${s}`;
  const m = String(Math.floor(seconds / 60) % 60).padStart(2, '0');
  return `${Math.floor(seconds / 3600)}:${m}:${s}`;
}

// The estimate of the time left, rounded more coarsely the longer it is. Empty while it would be
// a guess: size unknown, less than 512 KiB read, or less than eight seconds gone.
function formatRemaining(bytesIn, totalIn, elapsedMs) {
  if (!totalIn || bytesIn > totalIn || bytesIn < 512 * 1024 || elapsedMs < 8000) return '';
  let left = Math.ceil((totalIn - bytesIn) / (bytesIn / (elapsedMs / 1000)));
  if (left <= 10) return `${left} s`;
  if (left <= 50) return `${Math.ceil(left / 5) * 5} s`;
  if (left <= 590) {
    left = Math.ceil(left / 10) * 10;
    return `${Math.floor(left / 60)} min ${left % 60} s`;
  }
  if (left <= 59 * 60) return `${Math.ceil(left / 60)} min`;
  if (left <= 9 * 3600 + 50 * 60) {
    left = Math.ceil(left / 600) * 10;
    return `${Math.floor(left / 60)} h ${left % 60} min`;
  }
  if (left <= 23 * 3600) return `${Math.ceil(left / 3600)} h`;
  if (left <= 9 * 86400 + 23 * 3600) {
    left = Math.ceil(left / 3600);
    return `${Math.floor(left / 24)} d ${left % 24} h`;
  }
  if (left <= 999 * 86400) return `${Math.ceil(left / 86400)} d`;
  return '';
}

// How far through the input we are. It stays below 100 % until the file is done, and reads
// "--- %" when the input's size is unknown or turned out wrong.
function formatPercent(bytesIn, totalIn, done) {
  if (done) return '100 %';
  if (!totalIn || bytesIn > totalIn) return '--- %';
  return `${fixed((bytesIn / totalIn) * 99.9, 1)} %`;
}

// `state` holds what a file's coding has reached: bytesIn and bytesOut so far, totalIn (the
// input's size, 0 when unknown), elapsedMs, done, and compress (whether bytesIn is the
// uncompressed side).
function sides(state) {
  return state.compress
    ? { compressed: state.bytesOut, uncompressed: state.bytesIn }
    : { compressed: state.bytesIn, uncompressed: state.bytesOut };
}

// While the coding runs, sizes are in MiB at least, so the line keeps its width; the final
// figures use the unit that suits them.
function sizesPart(state) {
  const { compressed, uncompressed } = sides(state);
  const unit = { minUnit: state.done ? 0 : 2 };
  return `${formatSize(compressed, unit)} / ${formatSize(uncompressed, unit)}` +
    ratioPart(compressed, uncompressed);
}

// The progress line, between carriage returns so that each one overwrites the last.
function formatProgressLine(state) {
  const { uncompressed } = sides(state);
  const percent = formatPercent(state.bytesIn, state.totalIn, state.done);
  const speed = formatSpeed(uncompressed, state.elapsedMs);
  const elapsed = formatElapsed(state.elapsedMs);
  const remaining = state.done ? '' : formatRemaining(state.bytesIn, state.totalIn, state.elapsedMs);
  return `\r ${percent.padStart(6)} ${sizesPart(state).padStart(35)}   ${speed.padStart(9)} ` +
    `${elapsed.padStart(10)}   ${remaining.padStart(10)}\r`;
}

// The one line printed per file when standard error is not a terminal.
function formatSummaryLine(name, state) {
  const { uncompressed } = sides(state);
  const parts = [sizesPart(state), formatSpeed(uncompressed, state.elapsedMs),
    formatElapsed(state.elapsedMs)];
  return `${name}: ${parts.filter(Boolean).join(', ')}`;
}

// The heading of a file among the files of a run, as the listing and the progress display write
// it: "name (2/3)", or "name (2)" where `count` is 0, a count not known in advance (names read
// from a list).
function formatFileHeading(name, position, count) {
  return `${name} (${position}${count === 0 ? '' : `/${count}`})`;
}

module.exports = {
  formatFileHeading,
  formatSize,
  formatRatio,
  formatSpeed,
  formatElapsed,
  formatRemaining,
  formatPercent,
  formatProgressLine,
  formatSummaryLine,
};
