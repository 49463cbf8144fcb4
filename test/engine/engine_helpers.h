// What the engine's container tests share: fixtures, detection and parsing, lookups.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "check.h"
#include "engine/core/container.h"

namespace engine_helpers {

using namespace melotag::engine;

// A fixture under test/fixtures, named as "family/file".
inline ByteVec read_fixture(const std::string& name) {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind('/')) + "/../fixtures/";
    ByteVec bytes;
    // C stdio, not streams: the WebAssembly build's C++ library has no file streams.
    std::FILE* in = std::fopen((dir + name).c_str(), "rb");
    CHECK(in != nullptr);
    if (!in) return bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    CHECK(!std::ferror(in));
    std::fclose(in);
    return bytes;
}

inline Result<ParsedFile> parse(const ByteVec& bytes) {
    MemorySource source(bytes);
    auto type = detect_container(source);
    if (!type || !*type) return parse_error("undetected");
    return parse_container(source, **type);
}

inline ParsedFile parsed(const ByteVec& bytes) {
    auto file = parse(bytes);
    CHECK(bool(file));
    return file ? *file : ParsedFile();
}

inline const Tag* find(const ParsedFile& file, TagType type) {
    for (const auto& t : file.tags)
        if (t.type == type) return &t;
    return nullptr;
}

inline const Item* item_of(const Tag* tag, ItemKey key) {
    if (!tag) return nullptr;
    for (const auto& item : tag->items)
        if (item.key == key) return &item;
    return nullptr;
}

inline std::string text_of(const Tag* tag, ItemKey key) {
    if (!tag) return "<no tag>";
    const Item* item = item_of(tag, key);
    return item ? item->text : "<none>";
}

// Writes `tag` into a copy of `bytes` and returns the result.
inline Result<ByteVec> written(const ByteVec& bytes, ContainerType type, const Tag& tag) {
    MemorySource target(bytes);
    auto status = write_container_tag(target, type, tag);
    if (!status) return status.error();
    return target.take();
}

inline ByteVec cat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& part : parts) append(out, part);
    return out;
}

inline ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

inline ByteVec be32_bytes(uint32_t v) {
    ByteVec out;
    put_be32(out, v);
    return out;
}

inline ByteVec be64_bytes(uint64_t v) {
    ByteVec out;
    put_be64(out, v);
    return out;
}

// An MP4 atom with a 32-bit size.
inline ByteVec atom(std::string_view type, const ByteVec& body) {
    ByteVec out(8 + body.size());
    store_be32(out.data(), uint32_t(out.size()));
    std::copy_n(type.begin(), std::min<size_t>(type.size(), 4), out.begin() + 4);
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
}

// A text item with only its role set, as a writer receives it from a record.
inline Item role(ItemKey key, std::string text, std::string description = "") {
    Item item;
    item.key = key;
    item.text = std::move(text);
    item.description = std::move(description);
    return item;
}

}  // namespace engine_helpers
