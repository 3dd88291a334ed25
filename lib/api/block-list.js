// The blocks of a file opened with open(), as a read-only array over the index's typed arrays:
// `length` is the table's count, and `blocks[i]` makes block i's record when it is read, so an
// index of tens of millions of blocks costs no object a block until its records are asked for.
'use strict';

const { inspect } = require('node:util');

// Block records shown by inspect() before the rest is summed up, as for an array.
const kShown = 100;

// The string that is an array index below `length`, as a number; -1 for any other key.
function indexOf(key, length) {
  if (typeof key !== 'string' || key.length === 0 || key.length > 16) return -1;
  const n = Number(key);
  if (!Number.isInteger(n) || n < 0 || n >= length || String(n) !== key) return -1;
  return n;
}

// A view of `table` (a BlockTable) that reads as an array of block records: indexing, `length`,
// iteration, the array methods, JSON and util.inspect all see the records. It cannot be written.
function blockList(table) {
  // The target is an empty array, so that Array.isArray and the array methods take the view for
  // one; every element comes from the table.
  const target = [];
  Object.defineProperty(target, inspect.custom, {
    value(depth, options, inspectValue) {
      const count = table.length;
      const shown = Math.min(count, kShown);
      const records = table.records(0, shown);
      let text = inspectValue(records, { ...options, maxArrayLength: kShown });
      if (count > shown) {
        const more = `... ${count - shown} more items`;
        text = text.endsWith('\n]') ? `${text.slice(0, -2)},\n  ${more}\n]` : `${text.slice(0, -2)}, ${more} ]`;
      }
      return `BlockList(${count}) ${text}`;
    },
  });
  const descriptor = (i) => ({ value: table.record(i), writable: false, enumerable: true, configurable: true });
  return new Proxy(target, {
    get(target, key, receiver) {
      if (key === 'length') return table.length;
      const i = indexOf(key, table.length);
      if (i !== -1) return table.record(i);
      return Reflect.get(target, key, receiver);
    },
    has(target, key) {
      return indexOf(key, table.length) !== -1 || Reflect.has(target, key);
    },
    ownKeys(target) {
      const keys = [];
      for (let i = 0; i < table.length; i++) keys.push(String(i));
      return keys.concat(Reflect.ownKeys(target));
    },
    getOwnPropertyDescriptor(target, key) {
      if (key === 'length') {
        return { value: table.length, writable: true, enumerable: false, configurable: false };
      }
      const i = indexOf(key, table.length);
      if (i !== -1) return descriptor(i);
      return Reflect.getOwnPropertyDescriptor(target, key);
    },
    set() {
      return false;
    },
    defineProperty() {
      return false;
    },
    deleteProperty() {
      return false;
    },
    setPrototypeOf() {
      return false;
    },
  });
}

module.exports = { blockList };
