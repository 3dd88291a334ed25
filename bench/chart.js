// The SVG chart of a run: for each path and window, the ratio of its speed to C's (C time over
// our time, round by round) as a dot at the median with a line from the smallest to the largest
// round, the target as a tick, and C itself as the line at 1.
'use strict';

const { windowLabel } = require('./report');

const COLORS = {
  codeSync: '#1f77b4',
  code: '#ff7f0e',
  oneShot: '#2ca02c',
  stream: '#9467bd',
  threads: '#17becf',
  index: '#7f7f7f',
  cli: '#8c564b',
  pooled: '#bcbd22',
};

function family(path) {
  if (path === 'codeSync' || path === 'code') return path;
  if (path === 'C, pooled') return 'pooled';
  if (/ T\d+$/.test(path)) return 'threads';
  if (path.startsWith('create')) return 'stream';
  if (path === 'parseFileIndex') return 'index';
  return 'oneShot';
}

function escape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// The rows of the chart, grouped as in the table; the command line's time ratio is turned into
// a speed ratio so that every row reads the same way (right of 1 is faster than the reference).
function chartRows(results) {
  const rows = results.rows.map((row) => ({
    group: row.group,
    label: `${row.path}${row.window === 0 ? '' : ` · ${windowLabel(row.window)}`}${row.note && row.path === 'C, pooled' ? ` (${row.note})` : ''}`,
    family: family(row.path),
    ratio: row.ratio,
    target: row.target ? row.target.atLeast : null,
  }));
  for (const row of results.cli.rows) {
    rows.push({
      group: `command line against xz, ${Math.round(results.cli.bytes / 1048576)} MiB`,
      label: `kelvarin ${row.label}`,
      family: 'cli',
      ratio: {
        median: 1 / row.timeRatio.median,
        min: 1 / row.timeRatio.max,
        max: 1 / row.timeRatio.min,
      },
      target: 1 / row.target.atMost,
    });
  }
  return rows;
}

function renderChart(results) {
  const rows = chartRows(results);
  const rowHeight = 16;
  const groupGap = 22;
  const left = 250;
  const plotWidth = 640;
  const right = 70;
  const top = 104;
  const width = left + plotWidth + right;

  const values = rows.flatMap((r) => [r.ratio.min, r.ratio.max, r.target ?? 1]);
  // The axis covers the data within 0.2 to 1.5 and always 0.7 to 1.2; figures beyond it are
  // drawn at its edge, and their values are printed on the right anyway.
  const lo = Math.max(0.2, Math.min(0.7, Math.floor(Math.min(...values) * 10) / 10));
  const hi = Math.min(1.5, Math.max(1.2, Math.ceil(Math.max(...values) * 10) / 10));
  const x = (v) => left + ((Math.min(Math.max(v, lo), hi) - lo) / (hi - lo)) * plotWidth;

  const body = [];
  let y = top;
  let group = null;
  for (const row of rows) {
    if (row.group !== group) {
      group = row.group;
      y += groupGap;
      body.push(`<text x="8" y="${y - 6}" class="group">${escape(group)}</text>`);
    }
    const cy = y + rowHeight / 2;
    const color = COLORS[row.family];
    body.push(`<text x="${left - 10}" y="${cy + 4}" class="label" text-anchor="end">${escape(row.label)}</text>`);
    body.push(`<line x1="${left}" y1="${cy}" x2="${left + plotWidth}" y2="${cy}" class="guide"/>`);
    if (row.target !== null) {
      const tx = x(row.target);
      body.push(`<line x1="${tx}" y1="${cy - 6}" x2="${tx}" y2="${cy + 6}" class="target"/>`);
    }
    body.push(
      `<line x1="${x(row.ratio.min)}" y1="${cy}" x2="${x(row.ratio.max)}" y2="${cy}" stroke="${color}" stroke-width="3"/>`,
    );
    const short = row.target !== null && row.ratio.median < row.target;
    body.push(`<circle cx="${x(row.ratio.median)}" cy="${cy}" r="4.5" fill="${short ? '#ffffff' : color}" stroke="${color}" stroke-width="2"/>`);
    body.push(`<text x="${left + plotWidth + 8}" y="${cy + 4}" class="value">${row.ratio.median.toFixed(3)}</text>`);
    y += rowHeight;
  }
  const bottom = y + 10;

  // Vertical grid at every 0.05, labelled every 0.1, with C's own speed (1) drawn strongest.
  const grid = [];
  for (let v = Math.ceil(lo * 20) / 20; v <= hi + 1e-9; v += 0.05) {
    const gx = x(v);
    const labelled = Math.abs(v * 10 - Math.round(v * 10)) < 1e-6;
    grid.push(`<line x1="${gx}" y1="${top}" x2="${gx}" y2="${bottom}" class="${Math.abs(v - 1) < 1e-9 ? 'one' : 'grid'}"/>`);
    if (labelled) {
      grid.push(`<text x="${gx}" y="${top - 4}" class="axis" text-anchor="middle">${v.toFixed(1)}</text>`);
      grid.push(`<text x="${gx}" y="${bottom + 14}" class="axis" text-anchor="middle">${v.toFixed(1)}</text>`);
    }
  }

  const m = results.machine;
  const legendItems = [
    ['codeSync', 'codeSync loop'],
    ['code', 'code loop'],
    ['oneShot', 'one-shot'],
    ['stream', 'stream, default chunk size'],
    ['threads', 'multi-threaded'],
    ['index', 'file index'],
    ['cli', 'command line'],
    ['pooled', 'C, each step on a pool thread'],
  ];
  // Items are laid out left to right at about 6.5 pixels per character, wrapping to a second
  // line when the first is full.
  let lx = 8;
  let ly = 66;
  const legend = legendItems
    .map(([key, text]) => {
      const itemWidth = 30 + text.length * 6.5;
      if (lx + itemWidth > width) {
        lx = 8;
        ly += 16;
      }
      const item = `<circle cx="${lx + 5}" cy="${ly - 4}" r="4.5" fill="${COLORS[key]}"/><text x="${lx + 14}" y="${ly}" class="legend">${escape(text)}</text>`;
      lx += itemWidth;
      return item;
    })
    .join('');
  const height = bottom + 40;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="DejaVu Sans, Verdana, sans-serif">
<style>
.title{font-size:15px;font-weight:bold}.sub{font-size:11px;fill:#444}.group{font-size:12px;font-weight:bold}
.label{font-size:11px}.value{font-size:11px;fill:#333}.axis{font-size:10px;fill:#555}.legend{font-size:11px}
.grid{stroke:#e4e4e4;stroke-width:1}.one{stroke:#222;stroke-width:1.5}.guide{stroke:#f2f2f2;stroke-width:1}
.target{stroke:#d62728;stroke-width:2}
</style>
<rect width="100%" height="100%" fill="#ffffff"/>
<text x="8" y="20" class="title">kelvarin against liblzma driven from C: speed ratio (1 = C; right is faster)</text>
<text x="8" y="36" class="sub">${escape(`${results.quick ? 'Quick run' : 'Full run'} of ${results.date.slice(0, 10)}: dot = median, line = min to max over ${results.rounds} rounds, red tick = target, hollow dot = median short of it.`)}</text>
<text x="8" y="50" class="sub">${escape(`${m.cpu}, ${m.cores} cores, ${m.os}, Node.js ${m.node}, liblzma ${m.liblzma}.`)}</text>
${legend}
${grid.join('\n')}
${body.join('\n')}
<text x="8" y="${height - 10}" class="sub">${escape('Figures outside the axis are drawn at its edge. Each ratio is C\'s time over ours in the same round, on the same data.')}</text>
</svg>
`;
}

module.exports = { renderChart };
