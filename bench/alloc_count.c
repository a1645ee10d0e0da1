// Counts a process's heap allocations, for the benchmarks' per-connection counts.
//
// Loaded with LD_PRELOAD into a server (the collector or nginx) with ALLOC_COUNT_FILE naming a
// file; the counters live in that file, mapped shared, so the benchmark reads them while the
// server runs, without a signal or a pipe, and a forked child (nginx's worker) adds to the same
// counters as its parent. Every call goes on to glibc's own allocator: nothing is changed but
// one relaxed atomic increment per call. Calls made before the constructor ran (the dynamic
// loader's own) are not counted.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

// The file's layout: what bench_counts.py reads, eight little-endian 64-bit counters.
struct Counts {
  atomic_ulong allocations;  // malloc, calloc, realloc of a null pointer, the aligned forms
  atomic_ulong reallocations;
  atomic_ulong frees;        // of a pointer that was not null
  atomic_ulong bytes;        // asked for by allocations and reallocations
};

static struct Counts* counts;

__attribute__((constructor)) static void map_counts(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, 4096) == 0) {
    void* m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) counts = m;
  }
  close(fd);
}

static void add(atomic_ulong* counter, unsigned long n) {
  if (counts) atomic_fetch_add_explicit(counter, n, memory_order_relaxed);
}

void* malloc(size_t n) {
  if (counts) { add(&counts->allocations, 1); add(&counts->bytes, n); }
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (counts) { add(&counts->allocations, 1); add(&counts->bytes, count * n); }
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  if (counts) { add(p ? &counts->reallocations : &counts->allocations, 1); add(&counts->bytes, n); }
  return __libc_realloc(p, n);
}

void free(void* p) {
  if (p && counts) add(&counts->frees, 1);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t n) {
  if (counts) { add(&counts->allocations, 1); add(&counts->bytes, n); }
  return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
