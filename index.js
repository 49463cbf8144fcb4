'use strict';
// The native add-on does all the work, argument checks included; this file only loads it.
// MELOTAG_ADDON names another build of it (a sanitizer build the tests run against).
const path = require('node:path');

module.exports = require(process.env.MELOTAG_ADDON
  ? path.resolve(process.env.MELOTAG_ADDON)
  : './build/Release/melotag.node');
