'use strict';
// The package as a user gets it: `npm pack`, then a scratch project installs the tarball
// offline and runs it: the prebuilt binary with no compiler or cmake on the PATH (with and
// without install scripts), a build from source when asked, the WebAssembly build where no
// native binary loads, and a clear error where neither is there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const pkg = require('../package.json');
const { prebuiltPath, wasmBuild } = require('../loader');
const { needsPrebuilt, missingPrebuilt, needsWasm } = require('./helpers/package');
const { hasTool } = require('./helpers');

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

// A PATH holding only node, npm, npx and a shell: no compiler, no cmake, no make.
function bareBin(dir) {
  const bin = path.join(dir, 'bare-bin');
  fs.mkdirSync(bin);
  const which = (name) => fs.realpathSync(execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim());
  const npmCli = which('npm');
  const links = {
    // The node on the PATH, not process.execPath: under the sanitizer run that is a wrapper script.
    node: which('node'),
    npm: npmCli,
    npx: path.join(path.dirname(npmCli), 'npx-cli.js'),
    sh: '/bin/sh',
  };
  for (const [name, target] of Object.entries(links)) fs.symlinkSync(target, path.join(bin, name));
  return bin;
}

// One tarball for every case. It is packed without the prepack step, which builds the
// binaries from a clean folder (minutes on a small machine): the run has built them.
let packed;
function packOnce() {
  if (packed) return packed;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-pack-'));
  const [info] = JSON.parse(execFileSync('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
  packed = { dir, tarball: path.join(dir, info.filename), files: info.files.map((file) => file.path).sort() };
  return packed;
}
test.after(() => packed && fs.rmSync(packed.dir, { recursive: true, force: true }));

// Installs the tarball into a new scratch project; returns how to run things there.
function scratchProject(name, npmArgs, env) {
  const { dir, tarball } = packOnce();
  const project = path.join(dir, name);
  fs.mkdirSync(project);
  const lock = scratchLock(tarball);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify(lock.packages['']));
  fs.writeFileSync(path.join(project, 'package-lock.json'), JSON.stringify(lock));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', ...npmArgs], { cwd: project, env, stdio: 'pipe' });
  const installed = path.join(project, 'node_modules/melotag');
  const sample = path.join(installed, 'samples/sample.mp3');
  const run = (file, args) => execFileSync(file, args, { cwd: project, env, encoding: 'utf8' }).trim();
  return { project, installed, sample, run };
}

// The scratch project must load its own binary, not one named for the tests.
function userEnv(extra = {}) {
  const env = { ...process.env };
  for (const testOnly of ['MELOTAG_ADDON', 'MELOTAG_BACKEND', 'NODE_OPTIONS', 'LD_PRELOAD']) delete env[testOnly];
  return { ...env, ...extra };
}

test('the tarball holds what a user needs and nothing else', { timeout: 600_000 }, () => {
  const { files } = packOnce();
  const needed = ['CMakeLists.txt', 'LICENSE', 'README.md', 'bin/melotag.js', 'index.d.ts', 'index.js', 'index.mjs', 'loader.js',
    'package.json', 'samples/sample.mp3', 'scripts/install.js', ...listFiles('src'), ...listFiles('bin'), ...listFiles('wasm')];
  if (fs.existsSync(prebuiltPath())) needed.push(path.relative(root, prebuiltPath()));
  for (const file of needed) assert.ok(files.includes(file), `${file} is missing from the tarball`);
  const allowed = /^(CMakeLists\.txt|README\.md|LICENSE|package\.json|(index|loader)\.(js|mjs|d\.ts)|scripts\/install\.js|samples\/sample\.mp3|bin\/.+\.js|src\/.+\.(cpp|h)|src\/wasm\/(CMakeLists\.txt|toolchain\.cmake)|wasm\/(index\.(mjs|d\.ts)|instance\.mjs|precompiled\.mjs|node-fallback\.js|melotag\.wasm)|prebuilds\/[^/]+\/[^/]+\.node)$/;
  assert.deepEqual(files.filter((file) => !allowed.test(file)), []);
});

test('with the prebuilt binary it installs and runs with no compiler on the PATH, with and without install scripts',
  { timeout: 600_000, skip: needsPrebuilt() }, async () => {
    assert.equal(missingPrebuilt(), undefined);
    const { title } = await require('..').readTags(path.join(root, 'samples/sample.mp3'));
    assert.ok(title);
    const bin = bareBin(packOnce().dir);
    for (const [name, args] of [['with-scripts', []], ['ignore-scripts', ['--ignore-scripts']]]) {
      const env = userEnv({ PATH: bin });
      const { installed, sample, run } = scratchProject(name, args, env);
      assert.ok(!fs.existsSync(path.join(installed, 'build')), `${name}: nothing was built`);
      const cli = JSON.parse(run(path.join(bin, 'npx'), ['melotag', 'read', sample]));
      assert.equal(cli.title, title, name);
      const esm = run(path.join(bin, 'node'), ['--input-type=module', '-e',
        `import melotag, { readTags } from 'melotag'; console.log((await readTags(${JSON.stringify(sample)})).title, melotag.readTags === readTags)`]);
      assert.equal(esm, `${title} true`, name);
    }
  });

test('the prebuilt binary needs glibc 2.34 at most, as the README says', { skip: needsPrebuilt() || !hasTool('objdump') }, () => {
  const symbols = execFileSync('objdump', ['-T', prebuiltPath()], { encoding: 'utf8' });
  const versions = [...symbols.matchAll(/GLIBC_2\.(\d+)/g)].map((match) => Number(match[1]));
  assert.ok(versions.length > 0);
  assert.ok(Math.max(...versions) <= 34, `needs GLIBC_2.${Math.max(...versions)}`);
});

test('asked to, the install builds from source and loads that build', { timeout: 600_000 }, async () => {
  const env = userEnv();
  const { installed, sample, run } = scratchProject('from-source', ['--build-from-source'], env);
  assert.ok(fs.existsSync(path.join(installed, 'build/Release/melotag.node')));
  const loaded = run(process.execPath, ['-e', "require('melotag'); console.log(Object.keys(require.cache).find((f) => f.endsWith('.node')))"]);
  assert.match(loaded, /build\/Release\/melotag\.node$/);
  const { title } = await require('..').readTags(sample);
  const cjs = run(process.execPath, ['-e', `require('melotag').readTags(${JSON.stringify(sample)}).then((t) => console.log(t.title))`]);
  assert.equal(cjs, title);
});

test('where no native binary loads, the installed package runs on the WebAssembly build', { timeout: 600_000, skip: needsWasm() }, async () => {
  const { project, sample, run } = scratchProject('wasm-fallback', ['--ignore-scripts'], userEnv());
  const { title } = await require('..').readTags(sample);
  // A native binary that is not there: the fallback serves every function.
  const env = userEnv({ MELOTAG_ADDON: path.join(os.tmpdir(), 'melotag-no-such-binary.node') });
  const script = `const m = require('melotag');
    m.readTags(${JSON.stringify(sample)}).then((t) => console.log(m.backend, t.title));`;
  assert.equal(execFileSync(process.execPath, ['-e', script], { cwd: project, env, encoding: 'utf8' }).trim(), `wasm ${title}`);
  // Installed without scripts, it has the prebuilt binary where one is shipped, else the fallback.
  assert.equal(run(process.execPath, ['-e', "console.log(require('melotag').backend)"]), fs.existsSync(prebuiltPath()) ? 'native' : 'wasm');
});

test('where no binary is there, loading says which files it looked for and how to build one', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-nobinary-'));
  try {
    fs.copyFileSync(path.join(root, 'loader.js'), path.join(dir, 'loader.js'));
    const output = execFileSync(process.execPath, ['-e',
      "try { require('./loader').load() } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })) }"],
    { cwd: dir, env: userEnv(), encoding: 'utf8' });
    const { code, message } = JSON.parse(output);
    assert.equal(code, 'MODULE_NOT_FOUND');
    assert.ok(message.includes(path.join(dir, 'build', 'Release', 'melotag.node')), message);
    assert.ok(message.includes(path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`)), message);
    assert.match(message, /npm rebuild melotag --build-from-source/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
