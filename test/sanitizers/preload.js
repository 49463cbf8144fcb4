'use strict';
// Loaded into every node that node-asan starts: see that script.
const path = require('node:path');

delete process.env.LD_PRELOAD;
process.execPath = path.join(__dirname, 'node-asan');
