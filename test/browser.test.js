'use strict';
// melotag/wasm in headless Chromium: a page served from 127.0.0.1 reads a File's tags,
// cover and properties, writes a title and reads it back, and reads the File by slices and
// as a stream, on the page and in a module worker, with the native add-on's results; a
// screenshot shows the title read.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { addon, needs } = require('./helpers');
const { needsWasm } = require('./helpers/package');

const root = path.join(__dirname, '..');
const types = { '.html': 'text/html', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };

// The page, its scripts and the build, nothing else.
function serve() {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname).slice(1);
    const file = path.join(root, name);
    const allowed = /^(test\/browser\/[\w-]+\.(html|mjs)|wasm\/(index|instance|precompiled)\.mjs|wasm\/melotag\.wasm)$/.test(name);
    if (!allowed || !fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[path.extname(file)] });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Debian's /usr/bin/chromium is a wrapper script; the browser itself is beside its libraries.
function chromiumPath() {
  const direct = '/usr/lib/chromium/chromium';
  return fs.existsSync(direct) ? direct : execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

const options = { timeout: 120_000, ...needs('chromium'), ...(needsWasm() ? { skip: needsWasm() } : {}) };

test('in headless Chromium, a File is read and retitled on the page and in a module worker', options, async () => {
  const puppeteer = require('puppeteer-core');
  const sample = path.join(root, 'samples/sample.mp3');
  const bytes = fs.readFileSync(sample);
  const native = await addon.readTagsFromBuffer(bytes);
  const { properties } = await addon.readMetadataFromBuffer(bytes, { full: false });
  let argumentError;
  try {
    addon.writeTagsToBuffer(bytes, { year: 'x' });
  } catch (error) {
    argumentError = { code: error.code, message: error.message };
  }

  const server = await serve();
  // Chromium's sandbox cannot start as root.
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(`http://127.0.0.1:${server.address().port}/test/browser/page.html`);
    await page.waitForFunction('window.ready === true');
    await (await page.$('#file')).uploadFile(sample);
    await page.waitForFunction('window.results !== undefined', { timeout: 60_000 });
    const results = await page.evaluate(() => window.results);
    assert.equal(results.error, undefined, results.error);
    assert.deepEqual(errors, []);
    for (const [where, result, retitled] of [['page', results.page, 'Retitled on the page'], ['worker', results.worker, 'Retitled in the worker']]) {
      assert.equal(result.title, native.title, where);
      assert.deepEqual(result.artists, native.artists, where);
      assert.deepEqual(result.cover, { size: native.image.data.length, isUint8Array: true }, where);
      assert.deepEqual(result.properties, properties, where);
      assert.equal(result.readBackTitle, retitled, where);
      assert.deepEqual(result.blob, { title: native.title, properties }, where);
      assert.deepEqual(result.stream, { title: native.title, properties }, where);
      assert.equal(result.writtenSize, (await addon.writeTagsToBuffer(bytes, { title: retitled })).length, where);
      assert.deepEqual(result.argumentError, argumentError, where);
    }
    assert.equal(results.page.coverWidth, 1);

    // What the page shows: its title element, pixel for pixel as the natively read title
    // rendered in the same place and style.
    const shown = await (await page.$('#title')).screenshot();
    await page.evaluate((title) => {
      document.getElementById('title').textContent = title;
    }, native.title);
    const expected = await (await page.$('#title')).screenshot();
    assert.ok(shown.length > 0);
    assert.ok(Buffer.from(shown).equals(Buffer.from(expected)), 'the page does not show the title read');
    await page.evaluate(() => {
      document.getElementById('title').textContent = 'Another title';
    });
    const other = await (await page.$('#title')).screenshot();
    assert.ok(!Buffer.from(other).equals(Buffer.from(expected)), 'a screenshot does not tell titles apart');
  } finally {
    await browser.close();
    server.close();
  }
});
