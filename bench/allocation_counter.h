// Counts every heap allocation of the benchmark program, C and C++ alike (operator new calls
// malloc), by replacing the malloc family. Include it in exactly one file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace korvane::bench {

inline std::atomic<long> allocationCount{0};

// Allocations made by the whole process so far.
inline long allocations() { return allocationCount.load(std::memory_order_relaxed); }

}  // namespace korvane::bench

extern "C" void* malloc(std::size_t n) {
    korvane::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    korvane::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
    korvane::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }
