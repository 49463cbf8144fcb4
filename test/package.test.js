'use strict';
// The package as a user gets it: `npm pack`, then a scratch project installs the tarball
// offline (its install builds the add-on from source) and loads it with require and import.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const pkg = require('../package.json');

function listFiles(dir) {
  return fs.readdirSync(path.join(root, dir), { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(root, path.join(entry.parentPath ?? entry.path, entry.name)));
}

// A lockfile for the scratch project: the tarball plus our own locked runtime dependencies,
// which `npm ci` left in npm's cache, so that nothing is fetched.
function scratchLock(tarball) {
  const lock = require('../package-lock.json');
  const integrity = `sha512-${crypto.createHash('sha512').update(fs.readFileSync(tarball)).digest('base64')}`;
  const tarballDependency = `file:${tarball}`;
  const packages = {
    '': { name: 'scratch', version: '1.0.0', dependencies: { melotag: tarballDependency } },
    'node_modules/melotag': {
      version: pkg.version, resolved: tarballDependency, integrity, hasInstallScript: true,
      license: pkg.license, dependencies: pkg.dependencies, bin: pkg.bin, engines: pkg.engines,
    },
  };
  for (const [key, entry] of Object.entries(lock.packages)) {
    if (key.startsWith('node_modules/') && !entry.dev && !entry.devOptional) packages[key] = entry;
  }
  return { name: 'scratch', version: '1.0.0', lockfileVersion: 3, requires: true, packages };
}

test('the packed tarball installs offline, builds from source and loads both ways', { timeout: 600_000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-pack-'));
  try {
    const [packed] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
    const files = packed.files.map((file) => file.path).sort();

    // What a build from source needs, and nothing else.
    const needed = ['CMakeLists.txt', 'LICENSE', 'README.md', 'bin/melotag.js', 'index.d.ts', 'index.js', 'index.mjs', 'package.json',
      'samples/sample.mp3', ...listFiles('src'), ...listFiles('bin')];
    for (const file of needed) assert.ok(files.includes(file), `${file} is missing from the tarball`);
    const allowed = /^(CMakeLists\.txt|README\.md|LICENSE|package\.json|index\.(js|mjs|d\.ts)|samples\/sample\.mp3|bin\/.+\.js|src\/.+\.(cpp|h))$/;
    assert.deepEqual(files.filter((file) => !allowed.test(file)), []);

    const project = path.join(dir, 'project');
    fs.mkdirSync(project);
    const lock = scratchLock(path.join(dir, packed.filename));
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify(lock.packages['']));
    fs.writeFileSync(path.join(project, 'package-lock.json'), JSON.stringify(lock));
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund'], { cwd: project, stdio: 'pipe' });
    assert.ok(fs.existsSync(path.join(project, 'node_modules/melotag/build/Release/melotag.node')));

    const sample = path.join(project, 'node_modules/melotag/samples/sample.mp3');
    // The scratch project must load its own build, not one named for the tests.
    const env = { ...process.env };
    delete env.MELOTAG_ADDON;
    const node = (args) => execFileSync(process.execPath, args, { cwd: project, env, encoding: 'utf8' }).trim();
    const cjs = node(['-e', `require('melotag').readTags(${JSON.stringify(sample)}).then((t) => console.log(t.title))`]);
    const esm = node(['--input-type=module', '-e',
      `import melotag, { readTags } from 'melotag'; console.log((await readTags(${JSON.stringify(sample)})).title, melotag.readTags === readTags)`]);
    const { title } = await require('..').readTags(sample);
    assert.ok(title);
    assert.equal(cjs, title);
    assert.equal(esm, `${title} true`);
    const cli = JSON.parse(execFileSync(path.join(project, 'node_modules/.bin/melotag'), ['read', sample], { env, encoding: 'utf8' }));
    assert.equal(cli.title, title);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
