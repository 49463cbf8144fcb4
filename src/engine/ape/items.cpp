/*
 * Turns the bytes of an APE tag into raw items and back, giving no meaning to keys or values.
 * Reading starts at the footer, which ends the region, and walks the items forward from the place
 * its size gives. Writing builds the item body first, because the header in front already needs
 * the final size and count. Both directions apply the same key check.
 */
#include "items.h"

#include "tag.h"

namespace melotag::engine {

namespace {

constexpr std::string_view preamble = "APETAGEX";
constexpr uint32_t version_1 = 1000, version_2 = 2000;
constexpr uint32_t has_header = 0x80000000u, is_header = 0x20000000u;
constexpr size_t item_fixed_size = 8;     // value size, flags
constexpr size_t smallest_item = item_fixed_size + 2;  // a one-letter key and its NUL
constexpr size_t longest_key = 255;

Error bad_size() { return parse_error("Encountered an invalid item size, either too big or too small to be valid"); }

// Accepts 1 to 255 bytes of printable ASCII. Where char is signed, bytes from 0x80 up are negative
// and fail the first comparison; elsewhere they fail the second.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > longest_key) return false;
    for (char c : key) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The size covers the items and the footer, not the header.
void put_header_or_footer(ByteVec& out, uint32_t size, uint32_t count, uint32_t flags) {
    append(out, preamble);
    put_le32(out, version_2);
    put_le32(out, size);
    put_le32(out, count);
    put_le32(out, flags);
    out.insert(out.end(), 8, 0);
}

}  // namespace

bool ape_keys_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<ApeRawTag> read_ape_items(ByteView region) {
    if (region.size() < ape_footer_size) return bad_size();
    const ByteView footer = region.subspan(region.size() - ape_footer_size);
    if (!has_at(footer, 0, preamble)) return parse_error("Reading: Expected a tag, found invalid data");
    ApeRawTag tag;
    tag.version = le32(footer.data() + 8);
    if (tag.version != version_1 && tag.version != version_2)
        return parse_error("Ape: unknown tag version " + std::to_string(tag.version));
    const uint64_t size = le32(footer.data() + 12);
    const uint64_t count = le32(footer.data() + 16);
    if (size < ape_footer_size || size > region.size()) return bad_size();
    // In a region of 132 bytes with a size of 100, the items start at 32 and take 68 bytes, so a
    // header in front is left out.
    const ByteView items = region.subspan(region.size() - size, size - ape_footer_size);
    // Checked before the reserve, so a count the bytes cannot hold asks for no memory: 68 bytes
    // allow at most 6 items.
    if (count > items.size() / smallest_item) return bad_size();
    tag.items.reserve(count);

    size_t at = 0;
    for (uint64_t n = 0; n < count; ++n) {
        if (items.size() - at < smallest_item) return bad_size();
        const uint64_t value_size = le32(items.data() + at);
        uint32_t flags = le32(items.data() + at + 4);
        at += item_fixed_size;
        size_t key_end = at;
        while (key_end < items.size() && items[key_end] != 0) ++key_end;
        if (key_end == items.size()) return bad_size();
        std::string key(items.begin() + at, items.begin() + key_end);
        if (!valid_key(key)) return parse_error("Ape: invalid item key");
        at = key_end + 1;
        // Compared with what is left, so the position never passes the end and the subtraction at
        // the top of the loop cannot wrap.
        if (value_size > items.size() - at) return bad_size();
        // Version 1 has no item flags: every value is text.
        if (tag.version == version_1) flags = 0;
        tag.items.push_back({std::move(key), flags, ByteVec(items.begin() + at, items.begin() + at + value_size)});
        at += value_size;
    }
    return tag;
}

Result<ByteVec> write_ape_items(const std::vector<ApeRawItem>& items) {
    if (items.empty()) return ByteVec();
    ByteVec body;
    for (const auto& item : items) {
        if (!valid_key(item.key)) return write_error("Ape: invalid item key '" + item.key + "'");
        if (item.value.size() > UINT32_MAX) return write_error("Attempted to read/write an abnormally large amount of data");
        put_le32(body, uint32_t(item.value.size()));
        put_le32(body, item.flags);
        append(body, item.key);
        body.push_back(0);
        append(body, item.value);
    }
    if (body.size() > UINT32_MAX - ape_footer_size || items.size() > UINT32_MAX)
        return write_error("Attempted to read/write an abnormally large amount of data");
    // One item with key Year and value 1999 has a body of 8 + 4 + 1 + 4 = 17 bytes, a size of 49
    // and an output of 81.
    const auto size = uint32_t(body.size() + ape_footer_size);
    const auto count = uint32_t(items.size());
    ByteVec out;
    out.reserve(body.size() + 2 * ape_footer_size);
    put_header_or_footer(out, size, count, has_header | is_header);
    append(out, body);
    put_header_or_footer(out, size, count, has_header);
    return out;
}

}  // namespace melotag::engine
