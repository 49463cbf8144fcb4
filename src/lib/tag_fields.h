// The record builder (a tag's items and pictures to the record's fields) and
// apply_tags (the record's fields onto a tag).
#pragma once

#include "engine/core/tag.h"
#include "util/tag_record.h"

namespace melotag {

TagRecord build_record(const engine::Tag& tag);
// The same, taking the front cover's bytes out of the tag instead of copying them.
TagRecord build_record(engine::Tag&& tag);
void apply_tags(const TagRecord& record, engine::Tag& tag);

// A comment frame one player keeps its own data in ('iTunNORM', 'iTunSMPB', ...).
bool is_player_comment(const engine::Item& item);

// Parsers the record builder uses, exposed for their tests.
std::optional<uint32_t> parse_year(std::string_view text);
std::optional<uint32_t> parse_position_part(std::string_view text);
std::vector<std::string> split_names(std::string_view text);

}  // namespace melotag
