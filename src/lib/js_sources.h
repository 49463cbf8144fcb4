// The source functions' arguments: their options, and the caller's source as the
// operations fetch from it.
#pragma once

#include <node_api.h>

#include "napi/source_entry.h"
#include "operations.h"

namespace melotag {

struct SourceMetadataOptions {
    FetchLimits limits;
    ReadOptions read;
};

// { signal, minRead, maxBytes }; undefined gives the defaults.
napi::Outcome<napi::SignalledOptions<FetchLimits>> read_source_options(napi_env env, napi_value value);
// readMetadata's options and the same three.
napi::Outcome<napi::SignalledOptions<SourceMetadataOptions>> read_source_metadata_options(napi_env env, napi_value value);

// The caller's source as the operations fetch from it, on the worker.
class JsFetcher final : public ByteFetcher {
public:
    explicit JsFetcher(napi::SourceReads& reads) : reads_(reads) {}
    Result<ByteVec> fetch(uint64_t offset, uint64_t length) override;

private:
    napi::SourceReads& reads_;
};

}  // namespace melotag
