// Matroska clusters where a reader must look inside them: a live recording's clusters of
// unknown size end only where an element that no cluster holds begins, and a file that
// stores no duration has it in the timestamp of its last block.
#pragma once

#include <optional>
#include <vector>

#include "engine/core/result.h"
#include "engine/core/stream.h"

namespace melotag::engine {

struct LastCluster {
    uint64_t offset = 0;      // of its ID
    uint64_t end = 0;         // after its last child
    uint64_t timestamp = 0;   // the cluster's, in the Segment's timestamp units
    // The block of the track that ends last: its start and its duration where the file
    // gives one (a BlockGroup's BlockDuration), else the step from the block before it.
    std::optional<uint64_t> last_block_start;
    uint64_t last_block_duration = 0;
    bool duration_stored = false;
    int64_t last_block_discard_ns = 0;  // of its decoded samples, the ones at its end to drop
};

// The last Cluster that starts in [from, end), searched back from `end` no further than
// `reach` bytes, with its children walked: `end` or the first element no cluster holds
// ends it. nullopt when none is found; blocks are counted for `track` only.
Result<std::optional<LastCluster>> find_last_cluster(ByteSource& source, uint64_t from, uint64_t end, uint64_t track);

// A cluster of unknown size, and the size it has.
struct OpenCluster {
    uint64_t size_field = 0;  // where its size is
    size_t width = 0;         // of the size field
    uint64_t size = 0;
};

struct ClusterRun {
    uint64_t end = 0;                 // where the clusters from the first on end
    std::vector<OpenCluster> open;    // those among them of unknown size
};

// Walks the run of clusters that starts at `at`, each of unknown size through its children;
// nullopt when one of them is not a cluster's.
Result<std::optional<ClusterRun>> walk_clusters(ByteSource& source, uint64_t at, uint64_t end);

}  // namespace melotag::engine
