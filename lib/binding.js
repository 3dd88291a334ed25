// Loads the native module: the release build that `npm install` makes.
'use strict';

const path = require('node:path');

module.exports = require(path.join(__dirname, '..', 'build', 'Release', 'kelvarin.node'));
