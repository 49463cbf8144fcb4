'use strict';
// A one-line progress bar on a terminal: files done of files found, rate and failures.
// Other lines (failure reports, and output when stdout is the same terminal) are
// written above it through note().

const REDRAW_MS = 100;

const files = (count) => `${count} ${count === 1 ? 'file' : 'files'}`;

class Progress {
  constructor(stream, enabled) {
    this.stream = stream;
    this.enabled = enabled;
    this.found = 0;
    this.done = 0;
    this.failed = 0;
    this.scanning = true;
    this.started = Date.now();
    this.lastDraw = 0;
    this.shown = false;
  }

  fileFound() {
    this.found++;
    this.draw();
  }

  scanned() {
    this.scanning = false;
    this.started = Date.now();
    this.draw(true);
  }

  fileDone(failed) {
    this.done++;
    if (failed) this.failed++;
    this.draw();
  }

  // Writes text (whole lines) to `target` without tearing the bar.
  note(text, target = this.stream) {
    if (this.shown) this.stream.write('\r\x1b[K');
    target.write(text);
    if (this.shown) this.draw(true);
  }

  finish() {
    if (!this.enabled) return;
    const seconds = (Date.now() - this.started) / 1000;
    const rate = seconds > 0 ? Math.round(this.done / seconds) : this.done;
    this.stream.write(
      `\r\x1b[K${files(this.done)} in ${seconds.toFixed(1)} s (${rate} files/s), ${this.failed} failed\n`,
    );
    this.shown = false;
  }

  draw(force = false) {
    if (!this.enabled) return;
    const now = Date.now();
    if (!force && now - this.lastDraw < REDRAW_MS) return;
    this.lastDraw = now;
    let line;
    if (this.scanning) {
      line = `scanning: ${files(this.found)} found`;
    } else {
      const seconds = Math.max((now - this.started) / 1000, 0.001);
      const text = ` ${this.done}/${files(this.found)}  ${Math.round(this.done / seconds)}/s  ${this.failed} failed`;
      const width = Math.max(10, Math.min(40, (this.stream.columns || 80) - text.length - 3));
      const filled = this.found ? Math.round((width * this.done) / this.found) : width;
      line = `[${'#'.repeat(filled)}${'.'.repeat(width - filled)}]${text}`;
    }
    this.stream.write(`\r\x1b[K${line}`);
    this.shown = true;
  }
}

module.exports = { Progress };
