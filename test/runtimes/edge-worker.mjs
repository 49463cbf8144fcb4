// Served by workerd (test/workerd.test.js): melotag/wasm initialised with the build as a
// compiled module binding, as edge workers need, since they cannot compile at run time.
//   POST /read               the body's tags and audio properties, as JSON
//   POST /read-source        the body's tags read through a byte source, as JSON
//   POST /read-stream        the body's tags read from the request's stream, as JSON
//   POST /write?title=TITLE  the body retitled, as bytes
// A rejection answers 422 with its code and message.
import { init, readTagsFromBuffer, readMetadataFromBuffer, readMetadataFromStream, readTagsFromSource, writeTagsToBuffer } from 'melotag/wasm';
import melotagWasm from 'melotag/wasm/melotag.wasm';

const ready = init(melotagWasm);

// Bytes in a record travel as base64, which the test makes of the add-on's Buffers too.
function bytesAsBase64(key, value) {
  const original = this[key];
  if (!(original instanceof Uint8Array)) return value;
  let binary = '';
  for (let i = 0; i < original.length; i += 0x8000) binary += String.fromCharCode(...original.subarray(i, i + 0x8000));
  return { base64: btoa(binary) };
}

async function answer(request) {
  const url = new URL(request.url);
  if (url.pathname === '/read-stream') {
    const record = await readMetadataFromStream(request.body, { size: Number(request.headers.get('content-length')) });
    return new Response(JSON.stringify({ tags: record.tags }, bytesAsBase64));
  }
  const bytes = new Uint8Array(await request.arrayBuffer());
  if (url.pathname === '/read-source') {
    const source = { size: bytes.length, read: async (offset, length) => bytes.subarray(offset, offset + length) };
    return new Response(JSON.stringify({ tags: await readTagsFromSource(source, { minRead: 1024 }) }, bytesAsBase64));
  }
  if (url.pathname === '/read') {
    const tags = await readTagsFromBuffer(bytes);
    const { properties } = await readMetadataFromBuffer(bytes, { full: false });
    return new Response(JSON.stringify({ tags, properties }, bytesAsBase64), { headers: { 'content-type': 'application/json' } });
  }
  if (url.pathname === '/write') return new Response(await writeTagsToBuffer(bytes, { title: url.searchParams.get('title') }));
  return new Response('not found', { status: 404 });
}

export default {
  async fetch(request) {
    await ready;
    try {
      return await answer(request);
    } catch (error) {
      return Response.json({ code: error.code, message: error.message }, { status: 422 });
    }
  },
};
