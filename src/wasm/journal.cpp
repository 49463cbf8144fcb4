// The WebAssembly build changes no file in place (the JavaScript face writes a new file
// and renames it over the old one), so it makes no journal and finds none.
#include "util/journal.h"

namespace melotag {

engine::Result<Journal> Journal::write(const std::string&, int, const struct stat&, const std::vector<JournalRange>&) {
    return engine::Error{engine::ErrorKind::Io, "files are not reachable from this build"};
}

Journal::Journal(Journal&& other) noexcept : path_(std::move(other.path_)) {}

void Journal::finish() {}

engine::Status Journal::roll_back(int) { return engine::ok(); }

engine::Result<bool> recover_journalled(const std::string&, int) { return false; }

bool journal_present(const std::string&, const struct stat&) { return false; }

std::string hidden_name(const std::string& name, const std::string& suffix) { return "." + name + suffix; }

}  // namespace melotag
