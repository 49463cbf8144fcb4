// Runs the engine's C++ tests built for wasm32-wasi (build-wasm/engine_tests.wasm) under
// node:wasi: the source tree is opened to the program under its own path, for the
// fixtures, and a fresh scratch folder as /tmp, for the file-source tests. Arguments go
// to the program (a test-name filter, as for the native binary); its exit code is ours.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WASI } from 'node:wasi';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const program = join(root, 'build-wasm/engine_tests.wasm');
const scratch = mkdtempSync(join(tmpdir(), 'melotag-wasm-tests-'));
try {
  const wasi = new WASI({
    version: 'preview1',
    args: ['engine_tests', ...process.argv.slice(2)],
    env: {},
    preopens: { [root]: root, '/tmp': scratch },
    returnOnExit: true,
  });
  const module = await WebAssembly.compile(readFileSync(program));
  const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
  process.exitCode = wasi.start(instance);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
