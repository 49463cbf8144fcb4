// What a container's chapters cannot hold: a write that asks for it is refused, naming the
// place, rather than dropping it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chapters.h"

namespace melotag::engine {

// The refusal's text for the first field of `chapters` that a container keeping only
// times, titles (and, where `hidden_kept`, hidden flags) has no place for:
// "files hold no chapter URL on chapters[2].url"; nullopt when every field has one.
inline std::optional<std::string> unstorable_chapter_field(const std::vector<Chapter>& chapters, bool hidden_kept) {
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& c = chapters[i];
        const char* what = c.subtitle ? "chapter subtitle" : c.url ? "chapter URL" : c.picture ? "chapter picture"
                         : !hidden_kept && c.hidden ? "hidden chapter" : nullptr;
        const char* field = c.subtitle ? "subtitle" : c.url ? "url" : c.picture ? "picture" : "hidden";
        if (what) return std::string("files hold no ") + what + " on chapters[" + std::to_string(i) + "]." + field;
    }
    return std::nullopt;
}

}  // namespace melotag::engine
