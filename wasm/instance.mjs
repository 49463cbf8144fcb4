// One instance of melotag.wasm and the part of Node-API its code calls, in plain
// JavaScript: the same argument readers and record makers as the native add-on run
// inside, so every argument error, rejection and record field is the native one, and a
// field added to the records there reaches this build without a change here.
//
// This file imports nothing and uses no API of any one runtime; the Node fallback loads
// it as a function body (see ../wasm-fallback.js), so `export` stands only at the start
// of a line, before the declarations it exports.

const status = {
  ok: 0,
  invalidArg: 1,
  objectExpected: 2,
  stringExpected: 3,
  functionExpected: 5,
  numberExpected: 6,
  booleanExpected: 7,
  arrayExpected: 8,
  genericFailure: 9,
  pendingException: 10,
};
const autoLength = 0xffffffff; // NAPI_AUTO_LENGTH on wasm32

// The largest input a call takes: its copy, the rewritten file and the record must fit in
// the 4 GB a wasm32 instance can address.
export const largestInput = 1 << 30;

class OutOfMemory extends Error {}

const utf8Decoder = new TextDecoder();
const utf8Encoder = new TextEncoder();

// The Node-API functions the module imports, over one instance's memory and table.
function createNodeApi(host) {
  // Handles of the calls in progress; 0 is no value. Cleared back to a call's start when
  // it returns, as a handle scope would.
  const values = [undefined];
  const references = new Map();
  const deferreds = new Map();
  const callbacks = [];
  let nextId = 1;
  let pending = false;
  let exception;
  let memory;
  let view;
  let table;
  // The last string measured, which the readers then copy: encoded once.
  let lastString;
  let lastBytes;
  // The reads of a source call's run: set up for the run about to start, then in progress.
  let nextRunReads;
  let runReads;
  // What ended this instance: a source call that is between its runs then runs no more.
  let lost;

  const bytes = () => new Uint8Array(memory.buffer);
  const data = () => {
    if (view.buffer !== memory.buffer) view = new DataView(memory.buffer);
    return view;
  };
  const handle = (value) => values.push(value) - 1;
  const put = (pointer, value) => {
    data().setUint32(pointer, handle(value), true);
    return status.ok;
  };
  const putU32 = (pointer, number) => data().setUint32(pointer, number, true);
  const putBool = (pointer, flag) => data().setUint8(pointer, flag ? 1 : 0);
  const text = (pointer, length) => {
    if (length === autoLength) {
      const all = bytes();
      let end = pointer;
      while (all[end] !== 0) end++;
      length = end - pointer;
    }
    return utf8Decoder.decode(bytes().subarray(pointer, pointer + length));
  };
  const encoded = (string) => {
    if (string !== lastString) {
      lastString = string;
      lastBytes = utf8Encoder.encode(string);
    }
    return lastBytes;
  };
  const raise = (error) => {
    pending = true;
    exception = error;
    return status.pendingException;
  };
  // A JavaScript step that may throw: its exception becomes the pending one.
  const guarded = (step) => {
    if (pending) return status.pendingException;
    try {
      return step();
    } catch (error) {
      return raise(error);
    }
  };
  // Property access on null or undefined fails as the host's conversion to an object does.
  const objectOf = (value) => {
    if (value === null || value === undefined) {
      raise(new TypeError('Cannot convert undefined or null to object'));
      return undefined;
    }
    return value;
  };
  const withObject = (value, step) => {
    if (pending) return status.pendingException;
    if (objectOf(value) === undefined) return status.objectExpected;
    return guarded(step);
  };
  const isView = (value) => ArrayBuffer.isView(value);
  const viewBytes = (value) => new Uint8Array(value.buffer, value.byteOffset, value.byteLength);

  // A function made by napi_create_function: one call of `callback` with its own handles.
  function invoke(callback, receiver, args) {
    const start = values.length;
    const info = callbacks.push({ receiver, args }) - 1;
    let result;
    try {
      const returned = table.get(callback)(1, info);
      result = returned ? values[returned] : undefined;
    } catch (error) {
      // A trap, or the host out of memory while copying: the instance's state is lost.
      lost ??= error;
      host.failed(error);
      throw error;
    } finally {
      callbacks.length = info;
      values.length = start;
    }
    if (pending) {
      pending = false;
      const thrown = exception;
      exception = undefined;
      throw thrown;
    }
    return result;
  }

  // A source call's runs (src/wasm/napi/source_entry.h): `entry` runs with the answers of
  // the reads made so far until a run makes no new read. The first run comes after the
  // call that asked for them has returned.
  async function drive(entry, args, signal) {
    const reads = new SourceReads(args[0], signal);
    await undefined;
    for (;;) {
      if (lost) throw failure(`Failed in the WebAssembly build, whose instance was reset: ${lost.message}`);
      let result;
      nextRunReads = reads;
      try {
        result = invoke(entry, undefined, args);
      } catch (error) {
        throw host.afterFailure(error);
      } finally {
        nextRunReads = undefined;
        runReads = undefined;
      }
      result.catch(() => {});
      // An abort at any time before the call settles rejects it with the signal's reason.
      if (signal?.aborted) throw signal.reason;
      if (!reads.wanted) return result;
      await reads.readWanted();
    }
  }

  const imports = {
    napi_get_cb_info(env, info, argcPointer, argvPointer, thisPointer, dataPointer) {
      const call = callbacks[info];
      if (argcPointer) {
        const room = data().getUint32(argcPointer, true);
        for (let i = 0; i < room; i++) data().setUint32(argvPointer + 4 * i, handle(call.args[i]), true);
        putU32(argcPointer, call.args.length);
      }
      if (thisPointer) put(thisPointer, call.receiver);
      if (dataPointer) putU32(dataPointer, 0);
      return status.ok;
    },
    napi_create_function(env, name, length, callback, _data, result) {
      const functionName = name ? text(name, length) : '';
      const made = {
        [functionName](...args) {
          return invoke(callback, this, args);
        },
      }[functionName];
      return put(result, made);
    },
    napi_get_undefined: (env, result) => put(result, undefined),
    napi_get_null: (env, result) => put(result, null),
    napi_get_global: (env, result) => put(result, globalThis),
    napi_get_boolean: (env, flag, result) => put(result, flag !== 0),
    napi_create_object: (env, result) => put(result, {}),
    napi_create_array_with_length: (env, length, result) => put(result, new Array(length)),
    napi_create_uint32: (env, number, result) => put(result, number >>> 0),
    napi_create_double: (env, number, result) => put(result, number),
    napi_create_string_utf8: (env, pointer, length, result) => put(result, text(pointer, length)),
    napi_create_string_latin1(env, pointer, length, result) {
      const source = bytes().subarray(pointer, pointer + length);
      let made = '';
      for (let at = 0; at < source.length; at += 8192)
        made += String.fromCharCode.apply(null, source.subarray(at, at + 8192));
      return put(result, made);
    },
    napi_create_string_utf16(env, pointer, length, result) {
      const units = new Uint16Array(length);
      const d = data();
      for (let i = 0; i < length; i++) units[i] = d.getUint16(pointer + 2 * i, true);
      let made = '';
      for (let at = 0; at < length; at += 8192) made += String.fromCharCode.apply(null, units.subarray(at, at + 8192));
      return put(result, made);
    },
    napi_typeof(env, value, result) {
      const v = values[value];
      const type = typeof v;
      const code =
        v === null ? 1 : { undefined: 0, boolean: 2, number: 3, string: 4, symbol: 5, function: 7, bigint: 9 }[type] ?? 6;
      putU32(result, code);
      return status.ok;
    },
    napi_get_value_string_utf8(env, value, buffer, size, result) {
      const v = values[value];
      if (typeof v !== 'string') return status.stringExpected;
      const encodedText = encoded(v);
      if (!buffer) {
        if (result) putU32(result, encodedText.length);
        return status.ok;
      }
      let length = Math.min(encodedText.length, Math.max(size - 1, 0));
      // A character is not cut in two.
      while (length > 0 && length < encodedText.length && (encodedText[length] & 0xc0) === 0x80) length--;
      const target = bytes();
      target.set(encodedText.subarray(0, length), buffer);
      if (size > 0) target[buffer + length] = 0;
      if (result) putU32(result, length);
      return status.ok;
    },
    napi_get_value_uint32(env, value, result) {
      const v = values[value];
      if (typeof v !== 'number') return status.numberExpected;
      putU32(result, v >>> 0);
      return status.ok;
    },
    napi_get_value_double(env, value, result) {
      const v = values[value];
      if (typeof v !== 'number') return status.numberExpected;
      data().setFloat64(result, v, true);
      return status.ok;
    },
    napi_get_value_bool(env, value, result) {
      const v = values[value];
      if (typeof v !== 'boolean') return status.booleanExpected;
      putBool(result, v);
      return status.ok;
    },
    napi_coerce_to_string: (env, value, result) => guarded(() => put(result, `${values[value]}`)),
    napi_is_array(env, value, result) {
      putBool(result, Array.isArray(values[value]));
      return status.ok;
    },
    napi_get_array_length(env, value, result) {
      const v = values[value];
      if (!Array.isArray(v)) return status.arrayExpected;
      putU32(result, v.length);
      return status.ok;
    },
    napi_is_buffer(env, value, result) {
      putBool(result, isView(values[value]));
      return status.ok;
    },
    napi_is_error(env, value, result) {
      putBool(result, Object.prototype.toString.call(values[value]) === '[object Error]');
      return status.ok;
    },
    napi_get_named_property(env, object, name, result) {
      const o = values[object];
      return withObject(o, () => put(result, o[text(name, autoLength)]));
    },
    napi_get_property(env, object, key, result) {
      const o = values[object];
      return withObject(o, () => put(result, o[values[key]]));
    },
    napi_get_element(env, object, index, result) {
      const o = values[object];
      return withObject(o, () => put(result, o[index >>> 0]));
    },
    napi_set_named_property(env, object, name, value) {
      const o = values[object];
      return withObject(o, () => (Reflect.set(Object(o), text(name, autoLength), values[value]), status.ok));
    },
    napi_set_property(env, object, key, value) {
      const o = values[object];
      return withObject(o, () => (Reflect.set(Object(o), values[key], values[value]), status.ok));
    },
    napi_set_element(env, object, index, value) {
      const o = values[object];
      return withObject(o, () => (Reflect.set(Object(o), index >>> 0, values[value]), status.ok));
    },
    napi_get_property_names(env, object, result) {
      const o = values[object];
      return withObject(o, () => {
        const names = [];
        for (const name in o) names.push(name);
        return put(result, names);
      });
    },
    napi_get_all_property_names(env, object, ownOnly, filter, numbersToStrings, result) {
      const o = values[object];
      return withObject(o, () => {
        const names = [];
        const seen = new Set();
        for (let at = Object(o); at !== null; at = ownOnly ? null : Reflect.getPrototypeOf(at)) {
          for (const key of Reflect.ownKeys(at)) {
            if (seen.has(key) || (typeof key === 'symbol' ? filter & 16 : filter & 8)) continue;
            const descriptor = Reflect.getOwnPropertyDescriptor(at, key);
            if (!descriptor) continue;
            if ((filter & 1 && !descriptor.writable) || (filter & 2 && !descriptor.enumerable) || (filter & 4 && !descriptor.configurable))
              continue;
            seen.add(key);
            const index = typeof key === 'string' && String(Number(key) >>> 0) === key && key !== '4294967295';
            names.push(index && !numbersToStrings ? Number(key) : key);
          }
        }
        return put(result, names);
      });
    },
    napi_call_function(env, receiver, fn, argc, argv, result) {
      const f = values[fn];
      if (typeof f !== 'function') return status.functionExpected;
      const args = [];
      for (let i = 0; i < argc; i++) args.push(values[data().getUint32(argv + 4 * i, true)]);
      return guarded(() => {
        const returned = Reflect.apply(f, values[receiver], args);
        return result ? put(result, returned) : status.ok;
      });
    },
    napi_run_script(env, script, result) {
      const source = values[script];
      if (typeof source !== 'string') return status.stringExpected;
      // The operations' own functions come compiled (precompiled.mjs). Any other text is
      // compiled here; where the host forbids that, this throws, and the makers that asked
      // build their objects property by property.
      return guarded(() => put(result, host.precompiled.get(source) ?? (0, eval)(source)));
    },
    napi_create_error(env, code, message, result) {
      const text = values[message];
      if (typeof text !== 'string') return status.stringExpected;
      const error = new Error(text);
      if (code) {
        if (typeof values[code] !== 'string') return status.stringExpected;
        error.code = values[code];
      }
      return put(result, error);
    },
    napi_throw(env, error) {
      raise(values[error]);
      return status.ok;
    },
    napi_is_exception_pending(env, result) {
      putBool(result, pending);
      return status.ok;
    },
    napi_get_and_clear_last_exception(env, result) {
      const thrown = pending ? exception : undefined;
      pending = false;
      exception = undefined;
      return put(result, thrown);
    },
    napi_create_reference(env, value, count, result) {
      const v = values[value];
      if (!((typeof v === 'object' && v !== null) || typeof v === 'function' || typeof v === 'symbol'))
        return status.invalidArg;
      const id = nextId++;
      references.set(id, v);
      putU32(result, id);
      return status.ok;
    },
    napi_get_reference_value: (env, reference, result) => put(result, references.get(reference)),
    napi_delete_reference(env, reference) {
      references.delete(reference);
      return status.ok;
    },
    napi_get_buffer_info(env, value, dataPointer, lengthPointer) {
      const v = values[value];
      if (!isView(v)) return status.invalidArg;
      if (dataPointer) putU32(dataPointer, 0);
      if (lengthPointer) putU32(lengthPointer, v.byteLength);
      return status.ok;
    },
    napi_create_buffer_copy(env, length, pointer, dataPointer, result) {
      if (dataPointer) putU32(dataPointer, 0);
      return put(result, host.makeBytes(bytes().slice(pointer, pointer + length)));
    },
    napi_create_promise(env, deferredPointer, promisePointer) {
      let settle;
      const promise = new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
      const id = nextId++;
      deferreds.set(id, settle);
      putU32(deferredPointer, id);
      return put(promisePointer, promise);
    },
    napi_resolve_deferred(env, deferred, value) {
      deferreds.get(deferred).resolve(values[value]);
      deferreds.delete(deferred);
      return status.ok;
    },
    napi_reject_deferred(env, deferred, value) {
      deferreds.get(deferred).reject(values[value]);
      deferreds.delete(deferred);
      return status.ok;
    },
  };

  const melotag = {
    copy_referenced_bytes(reference, out) {
      bytes().set(viewBytes(references.get(reference)), out);
    },
    // The bytes of a Buffer-form read, from the caller's bytes (HeldBytes).
    read_slice(offset, out, length) {
      return host.slices?.copy(offset, length, bytes(), out) ? 1 : 0;
    },
    source_run() {
      if (!nextRunReads) return 0;
      runReads = nextRunReads;
      nextRunReads = undefined;
      return 1;
    },
    drive_source: (entry, source, options, signal) => handle(drive(entry, [values[source], values[options]], values[signal])),
    source_answer: (index, offset, length) => runReads.answer(index, offset, length),
    source_bytes(index, out) {
      bytes().set(runReads.answers[index].bytes, out);
    },
    source_failure: (index) => handle(runReads.answers[index]?.cause ?? runReads.mismatch),
    // An allocation failed: the call ends here, as the native one ends with its failure text.
    out_of_memory(failed) {
      throw new OutOfMemory(`${text(failed, autoLength)}out of memory`);
    },
  };

  // A Node-API function the code calls and this file lacks fails the call that needs it,
  // naming it, rather than the whole instance at its start.
  const missing = (name) => () => raise(new Error(`melotag: ${name} is not among the Node-API functions wasm/instance.mjs gives`));
  return {
    imports: new Proxy(unsignedArguments(imports, ['napi_create_double']), {
      get: (given, name) => given[name] ?? missing(String(name)),
    }),
    melotag: unsignedArguments(melotag, ['read_slice', 'source_answer']),
    attach(instance, instanceMemory) {
      memory = instanceMemory;
      view = new DataView(memory.buffer);
      table = instance.exports.__indirect_function_table;
    },
    register() {
      const exports = {};
      const start = values.length;
      const result = host.register(1, handle(exports));
      values.length = start;
      if (pending || !result) {
        pending = false;
        throw exception ?? new Error('melotag: the WebAssembly module did not register its functions');
      }
      return exports;
    },
  };
}

// Pointers and sizes arrive as signed 32-bit numbers; above 2 GB they would be negative.
function unsignedArguments(functions, except) {
  const wrapped = {};
  for (const [name, f] of Object.entries(functions)) {
    if (except.includes(name)) wrapped[name] = f;
    else if (f.length <= 2) wrapped[name] = (a, b) => f(a >>> 0, b >>> 0);
    else if (f.length <= 4) wrapped[name] = (a, b, c, d) => f(a >>> 0, b >>> 0, c >>> 0, d >>> 0);
    else wrapped[name] = (a, b, c, d, e, g) => f(a >>> 0, b >>> 0, c >>> 0, d >>> 0, e >>> 0, g >>> 0);
  }
  return wrapped;
}

// The system interface the C library links against: the module reaches no file, clock or
// standard stream, so every call but writing to a stream (dropped) fails as unsupported.
function systemInterface() {
  const unsupported = 52; // ENOSYS
  const calls = {
    fd_write: () => unsupported,
    fd_prestat_get: () => 8, // EBADF: no directory is opened for it
    proc_exit(code) {
      throw new WebAssembly.RuntimeError(`melotag.wasm exited with ${code}`);
    },
  };
  return new Proxy(calls, { get: (target, name) => target[name] ?? (() => unsupported) });
}

// A new instance of `module` (a WebAssembly.Module) and the functions of the native
// add-on's export table over it. `makeBytes(uint8Array)` makes the result byte values;
// `maximumMemory` (bytes) caps the instance's memory below the 4 GB it can address;
// `precompiled` maps the texts of functions the module asks to compile to the functions.
export function createInstance(
  module,
  {
    makeBytes = (bytes) => bytes,
    maximumMemory = 4 * 2 ** 30,
    failed = () => {},
    slices = () => undefined,
    afterFailure = (error) => error,
    precompiled = new Map(),
  } = {},
) {
  let register;
  const host = { makeBytes, failed, afterFailure, precompiled, register: (env, exports) => register(env, exports) };
  Object.defineProperty(host, 'slices', { get: slices });
  const api = createNodeApi(host);
  const memory = new WebAssembly.Memory({ initial: initialPages, maximum: Math.floor(maximumMemory / 65536) });
  const instance = new WebAssembly.Instance(module, {
    env: { memory },
    napi: api.imports,
    melotag: api.melotag,
    wasi_snapshot_preview1: systemInterface(),
  });
  api.attach(instance, memory);
  instance.exports._initialize();
  register = instance.exports.melotag_register;
  return api.register();
}

const initialPages = 64; // the module's own minimum: 4 MB (src/wasm/CMakeLists.txt)

function failure(message) {
  const error = new Error(message);
  error.code = 'GenericFailure';
  return error;
}

// The caller's bytes, which a Buffer-form read parses where they are: only the regions it
// reads are copied into the instance.
class HeldBytes {
  constructor(view) {
    this.bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  }

  copy(offset, length, memory, out) {
    if (offset + length > this.bytes.length) return false;
    memory.set(this.bytes.subarray(offset, offset + length), out);
    return true;
  }
}

// The text a source's failure is reported by: its message, or the value itself.
function causeOf(error) {
  try {
    return error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error);
  } catch {
    return 'a value that cannot be shown';
  }
}

// A copy of what a source's read gave, when it is bytes: a Uint8Array (or a Buffer, or a
// Uint8ClampedArray) or an ArrayBuffer.
function copiedBytes(value) {
  const kind = Object.prototype.toString.call(value);
  if (kind === '[object ArrayBuffer]') return new Uint8Array(value.slice(0));
  if ((kind === '[object Uint8Array]' || kind === '[object Uint8ClampedArray]') && ArrayBuffer.isView(value))
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
  return undefined;
}

// The reads of a caller's source ({ size, read(offset, length) }) for one call, kept
// across the runs of its parse: each answer (bytes, or the cause of a failure) in the
// order the parse asked, and the read the last run wanted. A read is asked of the source
// as the native add-on asks it: not once the signal has fired, and given up when it fires.
class SourceReads {
  constructor(source, signal) {
    this.source = source;
    this.signal = signal;
    this.answers = [];
    this.wanted = undefined;
    this.mismatch = undefined;
  }

  // The byte count of read `index`, -1 while it is still to be made, -2 when it failed.
  answer(index, offset, length) {
    const held = this.answers[index];
    if (!held) {
      this.wanted = { offset, length };
      return -1;
    }
    // The parse is the same on every run; a run asking another read would be a fault here.
    if (held.offset !== offset || held.length !== length) {
      this.mismatch = `read ${index} asked for ${length} bytes at ${offset}, not ${held.length} at ${held.offset} as before`;
      return -2;
    }
    return held.bytes ? held.bytes.length : -2;
  }

  async readWanted() {
    const { offset, length } = this.wanted;
    this.wanted = undefined;
    this.answers.push({ offset, length, ...(await this.ask(offset, length)) });
  }

  async ask(offset, length) {
    const { source, signal } = this;
    if (signal?.aborted) throw signal.reason;
    let pending;
    try {
      pending = source.read(offset, length);
    } catch (error) {
      return { cause: causeOf(error) };
    }
    let stop;
    const aborted =
      signal &&
      new Promise((_, reject) => {
        stop = () => reject(signal.reason);
        signal.addEventListener('abort', stop, { once: true });
      });
    try {
      const value = await (aborted ? Promise.race([pending, aborted]) : pending);
      const bytes = copiedBytes(value);
      return bytes ? { bytes } : { cause: `read at ${offset} gave no Uint8Array` };
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      return { cause: causeOf(error) };
    } finally {
      if (aborted) signal.removeEventListener('abort', stop);
    }
  }
}

// The Buffer-form reads and the build's functions that read through the bytes in place.
const slicedReads = {
  readTagsFromBuffer: 'readTagsFromSlices',
  readCoverImageFromBuffer: 'readCoverImageFromSlices',
  readMetadataFromBuffer: 'readMetadataFromSlices',
};

// Calls into instances of one module: an instance is made at the first call, and one
// that fails (a trap: memory exhausted, or a fault) is dropped, so the next call gets a
// fresh one. Inputs larger than an instance can hold are refused before any copy.
export function createRunner(options = {}) {
  let module;
  let functions;
  let broken = false;
  let slices;
  // What a call that threw rejects with: a trap drops the instance, so the next call gets
  // a fresh one; any other error is the call's own.
  const afterFailure = (error) => {
    if (!broken) return error;
    broken = false;
    functions = undefined;
    if (error instanceof OutOfMemory) return failure(error.message);
    return failure(`Failed in the WebAssembly build, whose instance was reset: ${error.message}`);
  };
  const settings = { ...options, failed: () => (broken = true), slices: () => slices, afterFailure };
  return {
    get module() {
      return module;
    },
    use(compiled) {
      module = compiled;
      functions = undefined;
    },
    // The functions' names, in the native add-on's order (the build's own slice readers
    // come after them and are not among them).
    names() {
      if (!functions) functions = createInstance(module, settings);
      return Object.keys(functions).filter((name) => !name.endsWith('FromSlices'));
    },
    call(name, args) {
      if (!functions) functions = createInstance(module, settings);
      // A read of bytes in memory goes through them where they are: only the regions it
      // parses are copied into the instance, and no size limit applies.
      const throughSlices = slicedReads[name];
      if (throughSlices && ArrayBuffer.isView(args[0])) {
        const [view, ...rest] = args;
        slices = new HeldBytes(view);
        try {
          return this.call(throughSlices, [view.byteLength, ...rest]);
        } finally {
          slices = undefined;
        }
      }
      const oversized = args.findIndex((arg) => ArrayBuffer.isView(arg) && arg.byteLength > largestInput);
      if (oversized >= 0) {
        // The arguments are still checked, with an empty stand-in for the bytes, so that
        // their errors are thrown as they would be for any input.
        const checked = args.map((arg, i) => (i === oversized ? new Uint8Array(0) : arg));
        functions[name](...checked).catch(() => {});
        const size = args[oversized].byteLength;
        return Promise.reject(
          failure(`Failed to read audio file: ${size} bytes is more than the WebAssembly build holds (${largestInput})`),
        );
      }
      try {
        return functions[name](...args);
      } catch (error) {
        if (!broken) throw error;
        return Promise.reject(afterFailure(error));
      }
    },
  };
}
