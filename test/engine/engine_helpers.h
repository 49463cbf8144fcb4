// What the engine's container tests share: fixtures, detection and parsing, lookups.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "check.h"
#include "engine/container.h"

namespace engine_helpers {

using namespace melotag::engine;

// A fixture under test/fixtures, named as "family/file".
inline ByteVec read_fixture(const std::string& name) {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind('/')) + "/../fixtures/";
    std::ifstream in(dir + name, std::ios::binary);
    CHECK(bool(in));
    return ByteVec(std::istreambuf_iterator<char>(in), {});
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

inline Item role(ItemKey key, std::string text) {
    Item item;
    item.key = key;
    item.text = std::move(text);
    return item;
}

}  // namespace engine_helpers
