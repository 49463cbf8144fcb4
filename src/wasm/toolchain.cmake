# wasm32-wasi with Debian's clang-19, lld-19, wasi-libc and the wasm32 libc++ packages.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_RELEASE "-O2" CACHE STRING "Release flags: -O2 (-Os is smaller, reads as fast and rewrites slower)")
