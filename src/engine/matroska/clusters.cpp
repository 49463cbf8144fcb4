/*
 * Finds where Matroska clusters end and when the last block of a track ends, reading short headers
 * and leaving the audio itself unread. find_last_cluster scans backwards for the Cluster ID and
 * hands each match to walk_cluster, which accepts or rejects it by its children. walk_clusters
 * goes forwards from a known cluster, skipping sized ones by their headers and using walk_cluster
 * for those of unknown size. In all three, an error means that a read failed, while nullopt means
 * that the bytes did not hold up as clusters or a limit was reached. No state outlives a call.
 */
#include "clusters.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "ebml.h"

namespace melotag::engine {

namespace {

namespace id {
constexpr uint32_t cluster = 0x1F43B675, timestamp = 0xE7, simple_block = 0xA3, block_group = 0xA0, block = 0xA1;
constexpr uint32_t block_duration = 0x9B, discard_padding = 0x75A2;
}  // namespace id

// What a Cluster may hold (Timestamp, SilentTracks, Position, PrevSize, SimpleBlock,
// BlockGroup, EncryptedBlock, Void, CRC-32): any other ID begins the next top-level element.
bool is_cluster_child(uint32_t which) {
    constexpr uint32_t children[] = {0xE7, 0x5854, 0xA7, 0xAB, 0xA3, 0xA0, 0xAF, 0xEC, 0xBF};
    return std::find(std::begin(children), std::end(children), which) != std::end(children);
}

// Bytes enough for an element header: an ID of 4 and a size of 8.
constexpr size_t header_bytes = 12;
constexpr uint64_t search_chunk = 64 * 1024;
constexpr uint64_t search_reach = 16 << 20;
// A cluster's blocks are timed by 16-bit offsets from its timestamp (32 s at the usual
// millisecond scale): no real one holds so many children. The limits bound what a hostile
// file can make the walks and the search do.
constexpr size_t max_children = 1 << 16, max_clusters = 1 << 22, max_candidates = 32;

struct BlockTime {
    uint64_t track = 0;
    int16_t relative = 0;
};

// A block's track number and timestamp (relative to its cluster's), from its first bytes.
std::optional<BlockTime> block_time(ByteView b) {
    if (b.empty()) return std::nullopt;
    const size_t length = ebml::vint_length(b[0], 8);
    // The track number is followed by a two-byte time, so both must be there. At most 8 + 2 bytes
    // are needed, which the header_bytes that callers read cover.
    if (!length || b.size() < length + 2) return std::nullopt;
    // The mask drops the length marker from the first byte: 0x81 gives track 1, and 0x40 0x81
    // gives 0 << 8 | 0x81 = 129.
    uint64_t track = b[0] & (0xFF >> length);
    for (size_t i = 1; i < length; ++i) track = track << 8 | b[i];
    return BlockTime{track, int16_t(be16(&b[length]))};
}

// The header of the element at `at`, which must end by `limit`; nullopt when none does.
Result<std::optional<ebml::Element>> child_at(ByteSource& source, uint64_t at, uint64_t limit) {
    // `at` must not be past `limit`, or the subtraction wraps. The header is parsed from position
    // 0 of these bytes, so the element's `data` counts from `at` and callers add the two.
    auto bytes = source.read_vec(at, std::min<uint64_t>(header_bytes, limit - at));
    if (!bytes) return bytes.error();
    auto e = ebml::header_at(*bytes, 0);
    if (!e) return std::optional<ebml::Element>{};
    return e;
}

Result<uint64_t> read_number(ByteSource& source, uint64_t at, uint64_t size) {
    // Big-endian; a field longer than 8 bytes is cut to its first 8.
    auto value = source.read_vec(at, std::min<uint64_t>(size, 8));
    if (!value) return value.error();
    uint64_t number = 0;
    for (uint8_t byte : *value) number = number << 8 | byte;
    return number;
}

// What the group lacks keeps its default: without a time walk_cluster does not count the block,
// and without a duration it falls back on the step between blocks.
struct GroupTime {
    std::optional<BlockTime> time;
    std::optional<uint64_t> duration;
    int64_t discard_ns = 0;
};

// A BlockGroup's Block, BlockDuration and DiscardPadding.
Result<GroupTime> group_time(ByteSource& source, uint64_t at, uint64_t limit) {
    GroupTime out;
    for (size_t n = 0; at < limit && n < 64; ++n) {
        auto e = child_at(source, at, limit);
        if (!e) return e.error();
        // A damaged child ends the group but not the walk: what was found so far is returned, and
        // walk_cluster goes on by the group's own size.
        if (!*e || (*e)->size == ebml::unknown_size || (*e)->size > limit - at - (*e)->data) break;
        const uint64_t data = at + (*e)->data;
        if ((*e)->id == id::block) {
            auto bytes = source.read_vec(data, std::min<uint64_t>((*e)->size, header_bytes));
            if (!bytes) return bytes.error();
            out.time = block_time(*bytes);
        } else if ((*e)->id == id::block_duration) {
            auto duration = read_number(source, data, (*e)->size);
            if (!duration) return duration.error();
            out.duration = *duration;
        } else if ((*e)->id == id::discard_padding && (*e)->size >= 1 && (*e)->size <= 8) {
            // The size check above keeps the shift below between 0 and 56; a size of 0 would shift
            // by 64, which is undefined.
            auto discard = read_number(source, data, (*e)->size);
            if (!discard) return discard.error();
            // A signed integer of its own width.
            const unsigned shift = unsigned(64 - 8 * (*e)->size);
            // Two bytes 0xFF38 are shifted up by 48 and back down with their sign, giving -200
            // instead of 65336.
            out.discard_ns = int64_t(*discard << shift) >> shift;
        }
        at = data + (*e)->size;
    }
    return out;
}

// Walks the children of the cluster at `at`; nullopt when they are not a cluster's.
Result<std::optional<LastCluster>> walk_cluster(ByteSource& source, uint64_t at, uint64_t end, uint64_t track) {
    const std::optional<LastCluster> none;
    auto head = child_at(source, at, end);
    if (!head) return head.error();
    if (!*head || (*head)->id != id::cluster) return none;
    const bool unknown = (*head)->size == ebml::unknown_size;
    const uint64_t data = at + (*head)->data;
    if (data > end || (!unknown && (*head)->size > end - data)) return none;
    const uint64_t limit = unknown ? end : data + (*head)->size;
    LastCluster cluster;
    cluster.offset = at;
    bool timestamped = false;
    std::optional<int64_t> previous_block, last_start;
    // The lowest value lets the first counted block in even when its relative time is negative.
    int64_t last_end = INT64_MIN;
    uint64_t position = data;
    for (size_t n = 0; position < limit; ++n) {
        if (n == max_children) return none;
        auto e = child_at(source, position, limit);
        if (!e) return e.error();
        if (!*e) return none;
        const ebml::Element& child = **e;
        if (!is_cluster_child(child.id)) {
            // `position` still stands at the foreign element, so that becomes the cluster's end.
            // In a cluster of known size the same ID means that these bytes are no cluster.
            if (unknown) break;  // the next top-level element
            return none;
        }
        if (child.size == ebml::unknown_size || child.size > limit - position - child.data) return none;
        const uint64_t child_data = position + child.data;
        std::optional<BlockTime> time;
        std::optional<uint64_t> duration;
        int64_t discard_ns = 0;
        if (child.id == id::timestamp) {
            auto value = read_number(source, child_data, child.size);
            if (!value) return value.error();
            cluster.timestamp = *value;
            timestamped = true;
        } else if (child.id == id::simple_block) {
            auto bytes = source.read_vec(child_data, std::min<uint64_t>(child.size, header_bytes));
            if (!bytes) return bytes.error();
            time = block_time(*bytes);
        } else if (child.id == id::block_group) {
            auto group = group_time(source, child_data, child_data + child.size);
            if (!group) return group.error();
            time = group->time;
            duration = group->duration;
            discard_ns = group->discard_ns;
        }
        if (time && time->track == track) {
            const int64_t start = time->relative;
            // Without a BlockDuration, blocks at 0, 20 and 40 get steps of 0, 20 and 20, so the
            // last one ends at 60. A block earlier than its predecessor gets 0, not a negative
            // step.
            const int64_t step = duration ? int64_t(*duration) : previous_block ? std::max<int64_t>(start - *previous_block, 0) : 0;
            // The block that ends last wins, not the last one stored: one at 40 lasting 60 ends at
            // 100 and stays ahead of one at 60 lasting 20. On a tie the later one is taken.
            if (start + step >= last_end) {
                last_end = start + step;
                last_start = start;
                cluster.last_block_duration = uint64_t(step);
                cluster.duration_stored = bool(duration);
                cluster.last_block_discard_ns = discard_ns;
            }
            previous_block = start;
        }
        position = child_data + child.size;
    }
    if (!timestamped) return none;
    // Added after the loop, so the Timestamp may stand anywhere among the children. A sum below
    // zero becomes 0 instead of wrapping to a huge unsigned time.
    if (last_start) cluster.last_block_start = uint64_t(std::max<int64_t>(int64_t(cluster.timestamp) + *last_start, 0));
    cluster.end = position;
    return std::optional<LastCluster>(cluster);
}

}  // namespace

Result<std::optional<LastCluster>> find_last_cluster(ByteSource& source, uint64_t from, uint64_t end, uint64_t track) {
    // `from` must not be past `end`, or the difference wraps.
    const uint64_t lowest = end - from > search_reach ? end - search_reach : from;
    size_t candidates = 0;
    for (uint64_t chunk_end = end; chunk_end > lowest;) {
        const uint64_t chunk_start = chunk_end - lowest > search_chunk ? chunk_end - search_chunk : lowest;
        // Three bytes more, so that an ID across the chunks' border is seen.
        auto bytes = source.read_vec(chunk_start, std::min<uint64_t>(chunk_end + 3, end) - chunk_start);
        if (!bytes) return bytes.error();
        // For 10 bytes, i is tested from 6 down to 0, so four bytes can be read at each. With the
        // three extra bytes the highest start is chunk_end - 1, so no position is tested in two
        // chunks.
        for (size_t i = bytes->size() >= 4 ? bytes->size() - 4 + 1 : 0; i-- > 0;) {
            if (be32(bytes->data() + i) != id::cluster || chunk_start + i >= chunk_end) continue;
            if (++candidates > max_candidates) return std::optional<LastCluster>{};
            auto cluster = walk_cluster(source, chunk_start + i, end, track);
            // A failed read or an accepted cluster ends the search; a rejected match lets it go on
            // further back. As the scan runs backwards, the first one accepted is the last in the
            // file's order.
            if (!cluster || *cluster) return cluster;
        }
        chunk_end = chunk_start;
    }
    return std::optional<LastCluster>{};
}

Result<std::optional<ClusterRun>> walk_clusters(ByteSource& source, uint64_t at, uint64_t end) {
    ClusterRun run;
    for (size_t n = 0; at < end; ++n) {
        if (n == max_clusters) return std::optional<ClusterRun>{};
        auto e = child_at(source, at, end);
        if (!e) return e.error();
        // Another element, or no readable header, ends the run normally; if that happens at once,
        // the run is empty and its end is the starting offset.
        if (!*e || (*e)->id != id::cluster) break;
        uint64_t next = 0;
        if ((*e)->size == ebml::unknown_size) {
            // Only the end is wanted here, so the track is given as 0.
            auto cluster = walk_cluster(source, at, end, 0);
            if (!cluster) return cluster.error();
            if (!*cluster) return std::optional<ClusterRun>{};
            next = (*cluster)->end;
            const uint64_t size_field = at + 4;  // after the Cluster's ID
            // For a cluster at 1000 with a 12-byte header whose children end at 5000: size_field
            // 1004, width 8, size 5000 - 1012 = 3988. The width is kept because the real size has
            // to be written over the same bytes.
            run.open.push_back({size_field, size_t(at + (*e)->data - size_field), next - (at + (*e)->data)});
        } else {
            if ((*e)->size > end - at - (*e)->data) return std::optional<ClusterRun>{};
            next = at + (*e)->data + (*e)->size;
        }
        at = next;
    }
    run.end = at;
    return std::optional<ClusterRun>(std::move(run));
}

}  // namespace melotag::engine
