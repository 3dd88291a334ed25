// Loads the native module. KELVARIN_NATIVE names another build of it (the sanitizer build the
// test suite runs against); the default is the release build that `npm install` makes.
'use strict';

const path = require('node:path');

const file =
  (process.env.KELVARIN_NATIVE && path.resolve(process.env.KELVARIN_NATIVE)) ||
  path.join(__dirname, '..', 'build', 'Release', 'kelvarin.node');

module.exports = require(file);
