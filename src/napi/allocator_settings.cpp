#include "allocator_settings.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace melotag::napi {

// A read hands the cover over in a buffer of its own, a few hundred KB, and frees the
// parse's buffers of that size. With glibc's defaults each worker's arena gives those
// pages back at every free and faults them in again at the next call, which cost more
// than the whole read and serialised the workers on the kernel's page tables. Blocks up
// to 16 MB are kept in the arenas instead: within what glibc's own dynamic thresholds
// reach after one large free. A process that sets its own malloc settings keeps them.
void tune_allocator() {
#if defined(__GLIBC__)
    if (std::getenv("GLIBC_TUNABLES") || std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_"))
        return;
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

}  // namespace melotag::napi
