'use strict';
// Runs at `npm install`: a prebuilt binary that loads on this platform is used as it is;
// the add-on is built from source only when none fits, when asked
// (`npm install --build-from-source`), or in a checkout of the repository.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { prebuiltPath } = require('../loader');

const root = path.join(__dirname, '..');

function prebuiltLoads() {
  const file = prebuiltPath();
  if (!fs.existsSync(file)) return false;
  try {
    execFileSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const asked = ['true', '1', ''].includes(process.env.npm_config_build_from_source ?? 'unset');
const checkout = fs.existsSync(path.join(root, '.git'));

if (asked || checkout || !prebuiltLoads()) {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  execFileSync(process.execPath, [cmakeJs, 'compile', '--out', 'build'], { cwd: root, stdio: 'inherit' });
}
