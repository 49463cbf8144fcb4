// Submitting to the process-wide worker pool.
#pragma once

#include <memory>

#include "worker_pool.h"

namespace melotag::napi {

// Ends the process with a diagnostic when no pool exists (only after the last
// environment went away, when no call can be made).
void submit_to_pool(std::unique_ptr<Task> task);
// A task that waits on JavaScript (WorkerPool::submit_capped); dropped when the pool is
// gone (its environment is ending).
void submit_capped_to_pool_if_running(std::unique_ptr<Task> task);

}  // namespace melotag::napi
