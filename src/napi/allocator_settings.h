// Allocator settings for the worker threads' work (glibc only; elsewhere nothing).
#pragma once

namespace melotag::napi {

// Called once, when the module is first registered.
void tune_allocator();

}  // namespace melotag::napi
