import * as melotag from '/wasm/index.mjs';
import { readAndRetitle } from './read-file.mjs';

const input = document.getElementById('file');
input.addEventListener('change', async () => {
  const file = input.files[0];
  try {
    const page = await readAndRetitle(melotag, file, 'Retitled on the page');
    document.getElementById('title').textContent = page.title;
    if (page.coverBytes) {
      const image = document.getElementById('cover');
      image.src = URL.createObjectURL(new Blob([page.coverBytes], { type: 'image/png' }));
      await image.decode();
      page.coverWidth = image.naturalWidth;
    }
    delete page.coverBytes;
    const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
    const inWorker = await new Promise((resolve, reject) => {
      worker.onmessage = ({ data }) => resolve(data);
      worker.onerror = (event) => reject(new Error(event.message));
      worker.postMessage(file);
    });
    window.results = { page, worker: inWorker };
  } catch (error) {
    window.results = { error: String(error && error.stack) };
  }
});
window.ready = true;
