// The layers of lib/, low to high: format/ (the .xz bytes), engine/ (native streams and their
// steps), blocks/ (the block layer), api/ (the public forms), cli/ (the command line). A module
// imports only from its own layer and those below; the modules at lib/'s root below the layers
// (errors.js, binding.js, native-files.js, loader-errors.js) import none of them; and no circle
// runs through a layer. Imports are read from the sources: every require() of a relative path,
// lazy ones too.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const lib = path.join(__dirname, '..', 'lib');
const kLayers = ['format', 'engine', 'blocks', 'api', 'cli'];
const kBelowLayers = ['errors.js', 'binding.js', 'native-files.js', 'loader-errors.js'];

// Every .js module of lib/, by its path from lib/, with the lib/ modules it requires.
function importGraph() {
  const graph = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.name.endsWith('.js')) graph.set(path.relative(lib, file), file);
    }
  };
  walk(lib);
  for (const [name, file] of graph) {
    const imports = new Set();
    for (const [, target] of fs.readFileSync(file, 'utf8').matchAll(/require\(['"](\.{1,2}\/[^'"]+)['"]\)/g)) {
      let resolved = path.relative(lib, path.resolve(path.dirname(file), target));
      if (!resolved.endsWith('.js') && !resolved.endsWith('.json')) resolved += '.js';
      if (!resolved.startsWith('..')) imports.add(resolved);
    }
    graph.set(name, imports);
  }
  return graph;
}

// The layer of a module, from 0, or -1 for a module outside the layers.
function layerOf(name) {
  return kLayers.indexOf(name.split(path.sep)[0]);
}

describe('the layers of lib/', () => {
  const graph = importGraph();

  test('no module imports one of a higher layer', () => {
    const upward = [];
    for (const [name, imports] of graph) {
      for (const target of imports) {
        const wrong = kBelowLayers.includes(name)
          ? layerOf(target) !== -1
          : layerOf(name) !== -1 && layerOf(target) > layerOf(name);
        if (wrong) upward.push(`${name} -> ${target}`);
      }
    }
    assert.deepEqual(upward, []);
  });

  test('no circle of imports runs through a layer', () => {
    // Depth-first, from each module of a layer: a path back to a module already on it.
    const circles = [];
    const state = new Map();
    const visit = (name, trail) => {
      state.set(name, 'open');
      for (const target of graph.get(name) ?? []) {
        if (state.get(target) === 'open') {
          const circle = [...trail.slice(trail.indexOf(target)), target];
          if (circle.some((module) => layerOf(module) !== -1)) circles.push(circle.join(' -> '));
        } else if (!state.has(target) && graph.has(target)) {
          visit(target, [...trail, target]);
        }
      }
      state.set(name, 'done');
    };
    for (const name of graph.keys()) if (!state.has(name)) visit(name, [name]);
    assert.deepEqual(circles, []);
  });

  test('the graph covers every layer', () => {
    for (const layer of kLayers) {
      assert.ok([...graph.keys()].some((name) => layerOf(name) === kLayers.indexOf(layer)), layer);
    }
    assert.ok(graph.get(path.join('engine', 'coder.js')).size > 0, 'imports are read');
  });
});
