// The benchmark's tables: one set of lines that is printed aligned on the terminal and written
// as markdown next to the JSON.
'use strict';

const MiB = 1024 * 1024;

function windowLabel(bytes) {
  if (bytes === 0) return 'whole';
  return bytes >= MiB ? `${bytes / MiB} MiB` : `${bytes / 1024} KiB`;
}

function figure(value) {
  if (value >= 100) return value.toFixed(0);
  if (value >= 10) return value.toFixed(1);
  return value.toFixed(2);
}

function spread(s, scale = 1) {
  return `${figure(s.median * scale)} (${figure(s.min * scale)}–${figure(s.max * scale)})`;
}

function ratioSpread(s) {
  return `${s.median.toFixed(3)} (${s.min.toFixed(3)}–${s.max.toFixed(3)})`;
}

// "met" or "short" against the target, judged on the median.
function verdict(value, target) {
  if (target === null || target === undefined) return ['', ''];
  if (target.atLeast !== undefined) {
    return [`≥ ${target.atLeast}`, value >= target.atLeast ? 'met' : 'short'];
  }
  return [`≤ ${target.atMost}`, value <= target.atMost ? 'met' : 'short'];
}

// The tables as arrays of cells: [title, header, rows].
function tables(results) {
  const out = [];
  const coding = results.rows.map((row) => {
    const scale = row.unit === 'MB/s' ? 1e-6 : 1;
    const [target, met] = verdict(row.ratio.median, row.target);
    const path = row.note ? `${row.path} (${row.note})` : row.path;
    return [
      row.group,
      path,
      windowLabel(row.window),
      `${spread(row.c, scale)} ${row.unit}`,
      `${spread(row.ours, scale)} ${row.unit}`,
      ratioSpread(row.ratio),
      target,
      met,
    ];
  });
  out.push([
    'Coding paths: throughput of the uncompressed side, median (min–max) over the rounds; ratio = C time / our time, round by round',
    ['data', 'path', 'window', 'C', 'ours', 'ratio to C', 'target', ''],
    coding,
  ]);

  const other = [];
  const pc = results.perCall;
  const [pcTarget, pcMet] = verdict(pc.ratio.median, pc.target);
  other.push([
    `code round trip, ${pc.window}-byte windows (${pc.calls} calls)`,
    `${spread(pc.codeMicros)} µs`,
    `pbkdf2, 1 iteration: ${spread(pc.pbkdf2Micros)} µs`,
    `${ratioSpread(pc.ratio)} × pbkdf2`,
    pcTarget,
    pcMet,
  ]);
  for (const e of results.eventLoop ?? []) {
    const [target, met] = verdict(e.maxMs, { atMost: 10 });
    const how = e.how === 'api' ? 'xz()' : 'code loop, 1 MiB windows';
    other.push([
      `event-loop delay, ${how}, ${(e.inBytes / MiB).toFixed(0)} MiB at preset 1`,
      `p99 ${e.p99Ms.toFixed(2)} ms, max ${e.maxMs.toFixed(2)} ms`,
      `${e.samples} samples in ${e.seconds.toFixed(2)} s`,
      '',
      `max ${target} ms`,
      met,
    ]);
  }
  for (const m of results.memory ?? []) {
    const [target, met] = verdict(m.growth, { atMost: m.bound });
    other.push([
      `peak memory of a one-shot unxz, ${m.input} (${(m.outBytes / MiB).toFixed(0)} MiB out)`,
      `peak ${(m.peak / MiB).toFixed(1)} MiB, ${(m.growth / MiB).toFixed(1)} MiB over the ${(m.rssBefore / MiB).toFixed(1)} MiB before`,
      `output ${(m.outBytes / MiB).toFixed(1)} + decoder ${(m.decoderMemory / MiB).toFixed(1)} + 16 MiB`,
      '',
      target.replace(/[\d.]+$/, `${(m.bound / MiB).toFixed(1)} MiB`),
      met,
    ]);
  }
  for (const row of results.cli.rows) {
    // Start-up rows compare with `node -e 0`; the 1 KiB one is judged on the milliseconds it adds.
    const extra = row.verdictOn === 'extraMs';
    const [target, met] = verdict(extra ? row.extraMs.median : row.timeRatio.median, row.target);
    other.push([
      row.label.includes('MiB') || row.reference ? `command line ${row.label}` : `command line ${row.label}, ${(results.cli.bytes / MiB).toFixed(0)} MiB`,
      `kelvarin ${spread(row.oursSeconds)} s`,
      `${row.reference || 'xz'} ${spread(row.xzSeconds)} s`,
      extra ? `${spread(row.extraMs)} ms more` : `${ratioSpread(row.timeRatio)} × the time`,
      extra ? `${target} ms` : target,
      met,
    ]);
  }
  const ra = results.randomAccess;
  if (ra) {
    for (const read of ra.reads) {
      const [target, met] = verdict(read.ratio.median, { atMost: 2 });
      other.push([
        `open().read() of 1 MiB at a random position, threads ${read.threads}, ${ra.size / MiB} MiB in ${ra.blockCount} blocks`,
        `${read.millis.median.toFixed(2)} ms (${read.millis.min.toFixed(2)}–${read.millis.max.toFixed(2)})`,
        `one block decoded alone ${ra.decodeRun.median.toFixed(2)} ms`,
        `${ratioSpread(read.ratio)} × the time`,
        target,
        met,
      ]);
    }
  }
  out.push(['Per-call, latency, memory and whole-process figures', ['figure', 'ours', 'reference', 'ratio', 'target', ''], other]);
  return out;
}

function context(results) {
  const m = results.machine;
  const c = results.corpus;
  return [
    `${results.quick ? 'Quick run' : 'Full run'} of ${results.date}, ${results.rounds} rounds, ${results.seconds} s.`,
    `Machine: ${m.cpu}, ${m.cores} cores, ${m.memoryGiB} GiB; ${m.os}, Linux ${m.kernel}; Node.js ${m.node}; liblzma ${m.liblzma} (C driver: ${m.liblzmaC}); ${m.compiler}; ${m.xz}.`,
    `Corpus: text ${c.sizes.text} bytes (sha256 ${c.sha256.text}), binary ${c.sizes.binary} bytes (sha256 ${c.sha256.binary}); decoding rows read them compressed by xz -6 (${c.compressedSizes.text} and ${c.compressedSizes.binary} bytes); encoding rows use their first ${c.encodeBytes[1]} bytes at preset 1 and ${c.encodeBytes[6]} bytes at preset 6.`,
  ];
}

function markdown(results) {
  const lines = [];
  for (const [title, header, rows] of tables(results)) {
    lines.push(`${title}.`, '', `| ${header.join(' | ')} |`, `|${header.map(() => '---').join('|')}|`);
    for (const row of rows) lines.push(`| ${row.map((cell) => (cell === '' ? ' ' : cell.replace(/\|/g, '\\|'))).join(' | ')} |`);
    lines.push('');
  }
  lines.push(...context(results).map((line) => line + '\n'));
  return lines.join('\n');
}

function terminal(results) {
  const lines = [];
  for (const [title, header, rows] of tables(results)) {
    const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
    const line = (cells) => cells.map((cell, i) => cell.padEnd(widths[i])).join('  ').trimEnd();
    lines.push('', title, line(header), widths.map((w) => '-'.repeat(w)).join('  '));
    let group = null;
    for (const row of rows) {
      // Repeated group names are blanked so that each block of rows reads as one.
      const shown = row[0] === group ? ['', ...row.slice(1)] : row;
      group = row[0];
      lines.push(line(shown));
    }
  }
  lines.push('', ...context(results), '');
  return lines.join('\n');
}

module.exports = { markdown, terminal, windowLabel };
