'use strict';
// Whether the tests of the prebuilt binary can run: `npm run prebuild` makes it. CI makes it
// first and sets MELOTAG_REQUIRE_TOOLS, under which a missing binary fails instead of skipping.
const fs = require('node:fs');
const { prebuiltPath } = require('../../loader');

function needsPrebuilt() {
  if (fs.existsSync(prebuiltPath())) return false;
  const why = `no prebuilt binary at ${prebuiltPath()}: run \`npm run prebuild\``;
  if (process.env.MELOTAG_REQUIRE_TOOLS === '1') throw new Error(why);
  return why;
}

module.exports = { needsPrebuilt };
