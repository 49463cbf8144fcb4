'use strict';
// `npm run prebuild`: the stripped, self-contained binary the package ships for this
// platform, built from a clean build folder so the same tree gives the same bytes.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { prebuiltPath } = require('../loader');

const root = path.join(__dirname, '..');
const out = path.join(root, 'build-prebuild');
fs.rmSync(out, { recursive: true, force: true });

const env = { ...process.env, SOURCE_DATE_EPOCH: '0' };
delete env.MELOTAG_SANITIZE;
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
execFileSync(process.execPath, [cmakeJs, 'compile', '--out', out, '--CDMELOTAG_PREBUILD=ON'], {
  cwd: root, env, stdio: ['ignore', 'ignore', 'inherit'],
});

const target = prebuiltPath();
fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(path.join(out, 'Release', 'melotag.node'), target);
fs.rmSync(out, { recursive: true, force: true });
const digest = crypto.createHash('sha256').update(fs.readFileSync(target)).digest('hex');
console.log(`${path.relative(root, target)} ${digest}`);
