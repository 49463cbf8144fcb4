'use strict';
// The native add-on does all the work, argument checks included; this file only loads it.
module.exports = require('./loader').load();
