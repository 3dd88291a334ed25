// Preloaded by scripts/test-sanitize.js with --require through NODE_OPTIONS, so that the test
// runner and every Node process that the tests start get it first. It loads the
// AddressSanitizer/UBSan build of the module and enters it in the require cache under the
// resolved path of the release build, which is the one file lib/binding.js loads: that require
// then finds the sanitizer build and loads nothing else.
'use strict';

const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const release = require.resolve(path.join(root, 'build', 'Release', 'kelvarin.node'));
const sanitized = require.resolve(path.join(root, 'build-sanitize', 'Release', 'kelvarin.node'));

if (require.cache[release] === undefined) {
  require(sanitized);
  require.cache[release] = require.cache[sanitized];
}
