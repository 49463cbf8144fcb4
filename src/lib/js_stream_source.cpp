// readMetadataFromStream: a Blob, a web ReadableStream or a Node Readable read as a byte
// source. A Blob is read at random (`slice(...).arrayBuffer()`); a stream only forwards:
// what the engine skips is dropped as it passes. Of a stream whose size is not given the
// whole is read to learn it, keeping only its first and last bytes.
#include "js_stream_source.h"

#include <string_view>

#include "js_known_keys.h"
#include "napi/environment.h"
#include "napi/values.h"

namespace melotag {

namespace {

using napi::OperationError;
using napi::Outcome;

// (readFromSource, stream, isBlob, size, options, signal, maxBytes): the Promise of
// readFromSource over a source made of the stream, which is released when it settles.
constexpr std::string_view stream_reader = R"((function (readFromSource, stream, isBlob, size, options, signal, maxBytes) {
  // Inside a read the bridge puts "Failed to read source: " in front of the cause; while a
  // stream of unknown size is measured, no read has begun, and the whole message is made here.
  const cause = (text) => Object.assign(new Error(text), { fromStream: true });
  const failure = (text) => Object.assign(new Error(`Failed to read source: ${text}`), { code: 'GenericFailure' });
  if (isBlob) {
    const read = async (offset, length) => new Uint8Array(await stream.slice(offset, offset + length).arrayBuffer());
    return readFromSource({ size: stream.size, read }, options);
  }
  const keep = 8 * 1024 * 1024;  // of a stream of unknown size: its first and its last bytes
  // A web stream through its reader, whose cancel also ends a read that waits; anything
  // else (a Node Readable) through its async iterator, destroyed at the end.
  const reader = typeof stream.getReader === 'function' ? stream.getReader() : null;
  const iterator = reader ? null : stream[Symbol.asyncIterator]();
  const pull = () => (reader ? reader.read() : iterator.next());
  const release = () => {
    if (reader) return reader.cancel();
    if (typeof stream.destroy === 'function') return stream.destroy();
    return iterator.return?.();
  };
  let streamed = 0;
  let ended = false;
  // The next chunk, or null at the end. Each wait has its own abort listener: one promise
  // raced again and again would keep every chunk it ever raced alive.
  const next = async () => {
    if (ended) return null;
    let stop;
    const aborted = signal === undefined ? null : new Promise((_, reject) => {
      stop = () => reject(signal.reason);
      if (signal.aborted) stop();
      else signal.addEventListener('abort', stop, { once: true });
    });
    let step;
    try {
      step = await (aborted ? Promise.race([pull(), aborted]) : pull());
    } finally {
      if (aborted) signal.removeEventListener('abort', stop);
    }
    const { value, done } = step;
    if (done) {
      ended = true;
      return null;
    }
    if (!(value instanceof Uint8Array)) throw cause(`the stream gave ${typeof value === 'string' ? 'text' : 'something else'} where bytes belong`);
    streamed += value.length;
    if (maxBytes !== undefined && streamed > maxBytes) throw cause(`more than ${maxBytes} bytes needed`);
    return value;
  };
  let chunk = new Uint8Array(0);
  let chunkAt = 0;
  const forward = async (offset, length) => {
    if (offset < chunkAt) throw cause(`a stream cannot go back to ${offset}`);
    const out = new Uint8Array(length);
    let filled = 0;
    while (filled < length) {
      const at = offset + filled;
      const end = chunkAt + chunk.length;
      if (at < end) {
        const n = Math.min(length - filled, end - at);
        out.set(chunk.subarray(at - chunkAt, at - chunkAt + n), filled);
        filled += n;
        continue;
      }
      const value = await next();
      if (value === null) break;
      chunkAt = end;
      chunk = value;
    }
    return out.subarray(0, filled);
  };
  const join = (parts, total) => {
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    return bytes;
  };
  // Reads it all: the first bytes kept whole, the last in chunks dropped from the front.
  const measured = async () => {
    const head = [];
    let headBytes = 0;
    const tail = [];
    let tailBytes = 0;
    for (let value; (value = await next().catch((e) => { throw e?.fromStream ? failure(e.message) : e; })) !== null;) {
      if (headBytes < keep) {
        const taken = value.subarray(0, keep - headBytes);
        head.push(taken);
        headBytes += taken.length;
        value = value.subarray(taken.length);
      }
      if (value.length === 0) continue;
      tail.push(value);
      tailBytes += value.length;
      while (tailBytes - tail[0].length >= keep) tailBytes -= tail.shift().length;
    }
    const first = join(head, headBytes);
    const last = join(tail, tailBytes);
    const total = streamed;
    const lastAt = total - tailBytes;
    const read = async (offset, length) => {
      const end = Math.min(offset + length, total);
      if (end <= headBytes) return first.subarray(offset, end);
      if (offset >= lastAt) return last.subarray(offset - lastAt, end - lastAt);
      if (offset < headBytes && headBytes === lastAt) return join([first.subarray(offset), last.subarray(0, end - lastAt)], end - offset);
      throw cause(`of a stream of unknown size only the first and the last ${keep} bytes are kept, and ${offset} is between: give its size`);
    };
    return { size: total, read };
  };
  const source = size === undefined ? measured() : Promise.resolve({ size, read: forward });
  return source.then((s) => readFromSource(s, options)).finally(() => {
    Promise.resolve().then(release).catch(() => {});
  });
}))";

// Adds the place to the end of the message, as in " on options.size".
OperationError at(OperationError error, const std::string& place) { return std::move(error).with_suffix(" on " + place); }

// The lookup follows the prototype chain, which it must, since a Blob's methods live on its
// prototype and not on the object. The key is a JavaScript value rather than a C string so that a
// symbol can be asked for too. A property that exists but is not callable counts as absent.
Outcome<bool> has_function(napi_env env, napi_value object, napi_value key) {
    napi_value value = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_status s = napi_get_property(env, object, key, &value); s != napi_ok)
        return napi::status_error(s, "Failed to get property of stream");
    if (napi_status s = napi_typeof(env, value, &type); s != napi_ok) return napi::status_error(s, "Failed to get property of stream");
    return type == napi_function;
}

// Whether `value` is a Blob (true) or an async iterable stream (false).
Outcome<bool> stream_kind(napi_env env, napi_value value) {
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    auto refused = [&] {
        return at(napi::expected(env, value, napi_object_expected, "a Blob, a ReadableStream or a Readable"), "stream");
    };
    // Strings are refused here although they have a `slice`, and so are null and functions, which
    // Node-API reports as types of their own.
    if (type.value() != napi_object) return refused();
    napi_value slice = nullptr, array_buffer = nullptr, global = nullptr, symbol = nullptr, iterator = nullptr;
    // Node-API has no call for the well-known symbols, so asyncIterator is fetched from the global
    // Symbol. The conditions run left to right and stop at the first failure, so each lookup uses
    // a handle that the one before it has filled.
    if (napi_create_string_utf8(env, "slice", NAPI_AUTO_LENGTH, &slice) != napi_ok ||
        napi_create_string_utf8(env, "arrayBuffer", NAPI_AUTO_LENGTH, &array_buffer) != napi_ok ||
        napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "Symbol", &symbol) != napi_ok ||
        napi_get_named_property(env, symbol, "asyncIterator", &iterator) != napi_ok)
        return napi::status_error(napi_generic_failure, "Failed to look at the stream");
    auto sliced = has_function(env, value, slice);
    if (!sliced) return sliced.take_error();
    auto buffered = has_function(env, value, array_buffer);
    if (!buffered) return buffered.take_error();
    // Both methods are needed to tell a Blob: a Node Buffer has `slice` but no `arrayBuffer`, and
    // a Response has `arrayBuffer` but no `slice`. The Blob test comes first because random access
    // spares reading the bytes in between.
    if (sliced.value() && buffered.value()) return true;
    auto iterable = has_function(env, value, iterator);
    if (!iterable) return iterable.take_error();
    // False is a successful answer here, meaning a stream; a value that is neither kind takes the
    // error path below.
    if (iterable.value()) return false;
    return refused();
}

// A whole number of bytes JavaScript holds exactly, or the error naming `place`.
Outcome<napi_value> byte_count_option(napi_env env, napi_value options, const char* name) {
    // Gives back the caller's own JavaScript value and not a converted number, since its users are
    // the script and the options object, which both take JavaScript values.
    auto option = napi::read_property(env, options, name);
    if (!option) return option.take_error();
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    // Absence is passed on as undefined, the value the script compares `size` and `maxBytes` with.
    if (!option.value().present) return undefined;
    double number = 0;
    // The order of the tests matters: converting a double outside the range of uint64_t is
    // undefined behaviour, so the cast is reached only after both bounds hold. NaN fails the
    // negated comparison, 0 passes, and 10.5 is refused because it comes back from the cast as 10.
    if (napi_get_value_double(env, option.value().value, &number) != napi_ok || !(number >= 0) ||
        !(number <= 9007199254740991.0) || static_cast<double>(static_cast<uint64_t>(number)) != number)
        return at(napi::expected(env, option.value().value, napi_invalid_arg, "a whole number of bytes"),
                  std::string("options.") + name);
    return option.value().value;
}

}  // namespace

// Bad arguments throw at once, before a byte of the stream is read; failures during the reading of
// a stream reject the returned Promise instead. `read_from_source` is the native callback of the
// function that does the actual metadata read.
napi_value read_metadata_from_stream(napi_env env, napi_callback_info info, napi_callback read_from_source) {
    size_t argc = 2;
    // Node-API fills the entries of missing arguments with undefined, so a call without options
    // finds undefined in argv[1], and one with no arguments is refused by stream_kind.
    napi_value argv[2] = {nullptr, nullptr};
    if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
        napi::raise(env, napi::status_error(s, "Failed to initialize napi function call."));
        return nullptr;
    }
    // Leaves the exception pending and returns nullptr, which is how a native callback throws;
    // nothing else may be raised after it.
    auto fail = [&](const OperationError& error) -> napi_value {
        napi::raise(env, error);
        return nullptr;
    };
    // The stream is looked at before the options, so when both are wrong the error is about the
    // stream.
    auto blob = stream_kind(env, argv[0]);
    if (!blob) return fail(blob.error());
    napi_value undefined = nullptr, options = argv[1], size = nullptr, max_bytes = nullptr, signal = nullptr;
    napi_get_undefined(env, &undefined);
    // The script gets all seven arguments in every case, so each handle must be valid even when
    // there are no options.
    size = max_bytes = signal = undefined;
    auto type = napi::type_of(env, options);
    if (!type) return fail(type.error());
    // The options readMetadataFromSource takes go on to it; `size` stays here, and a
    // stream's maxBytes counts every byte that passes, read or skipped.
    napi_value passed = undefined;
    if (type.value() != napi_undefined) {
        if (type.value() != napi_object)
            return fail(at(napi::expected(env, options, napi_object_expected, "an object"), "options"));
        // Checked before any option is read, so a misspelt key is reported rather than silently
        // ignored.
        if (auto e = refuse_unknown_keys(env, options, ArgumentObject::StreamOptions, "options")) return fail(*e);
        // For a stream this decides how it is read: with a size the read starts at once and goes
        // forward, without one the script first reads the stream to its end. For a Blob the script
        // uses the Blob's own size and leaves this one aside.
        auto given_size = byte_count_option(env, options, "size");
        if (!given_size) return fail(given_size.error());
        size = given_size.value();
        auto given_max = byte_count_option(env, options, "maxBytes");
        if (!given_max) return fail(given_max.error());
        max_bytes = given_max.value();
        // The signal goes two ways: to the script, where each wait for a chunk races against it,
        // and through `passed` to the metadata read. The first is needed because an unmeasured
        // stream is read in full before the metadata read begins.
        auto given_signal = napi::read_property(env, options, "signal");
        if (!given_signal) return fail(given_signal.error());
        signal = given_signal.value().value;
        // A new object is filled instead of handing on the caller's, which stays unchanged and may
        // hold keys meant only for this function.
        if (napi_create_object(env, &passed) != napi_ok) return fail(napi::status_error(napi_generic_failure, "Failed to create napi Object"));
        for (const char* name : {"pictures", "full", "signal"}) {
            auto option = napi::read_property(env, options, name);
            if (!option) return fail(option.error());
            // An option that was not given is left off altogether, so the metadata read applies
            // its own default.
            if (option.value().present) napi_set_named_property(env, passed, name, option.value().value);
        }
        // For a Blob the script returns before its own counting begins, so the limit has to travel
        // with the options. For a stream the script counts instead: with maxBytes 1000, chunks of
        // 600 and 400 bytes pass, and one byte more fails the read.
        if (blob.value() && max_bytes != undefined) napi_set_named_property(env, passed, "maxBytes", max_bytes);
    }
    // The script is a string literal with static storage, so its address stays the same from call
    // to call and the compiled function can be found again.
    napi_value reader = napi::Environment::compiled_function(env, stream_reader);
    napi_value read = nullptr, is_blob = nullptr, result = nullptr;
    // The native callback is wrapped as a JavaScript function because the script calls it itself,
    // for a stream only once the source is ready. A script that could not be compiled ends in the
    // same error, as there is no other way to read the stream here.
    if (!reader || napi_create_function(env, "readMetadataFromSource", NAPI_AUTO_LENGTH, read_from_source, nullptr, &read) != napi_ok ||
        napi_get_boolean(env, blob.value(), &is_blob) != napi_ok)
        return fail(napi::status_error(napi_generic_failure, "Failed to read the stream"));
    // The order is that of the script's parameters: readFromSource, stream, isBlob, size, options,
    // signal, maxBytes. `passed` takes the place of the options, not the caller's object.
    napi_value args[] = {read, argv[0], is_blob, size, passed, signal, max_bytes};
    // A throw of readMetadataFromSource (a signal of the wrong kind) propagates as it is.
    if (napi_call_function(env, undefined, reader, 7, args, &result) != napi_ok) return nullptr;
    // The Promise settles with the outcome of the metadata read. A stream's release is started at
    // that point but not waited for, and a failure in it is dropped, so it cannot replace the
    // result.
    return result;
}

}  // namespace melotag
