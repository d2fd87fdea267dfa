/* heap_count -- an LD_PRELOAD library that counts a process's heap calls,
 * for bench/relay-bench.sh.
 *
 *   LD_PRELOAD=libheap_count.so HEAP_COUNT_FILE=/tmp/x.counts program ...
 *
 * Every malloc, calloc, realloc, reallocarray, free of a non-null block,
 * posix_memalign, aligned_alloc, memalign, valloc and pvalloc is counted and
 * forwarded to glibc's own entry points (so blocks from either side may be
 * freed by the other).  C++ operator new and delete reach malloc and free
 * through the same symbols, so they are counted too.
 *
 * The counters live in HEAP_COUNT_FILE, mapped shared: another process reads
 * them at any moment it chooses (before and after a measured run) with a
 * plain read of the file, without signalling or stopping the counted one.
 * The file holds kCounters unsigned 64-bit numbers in host order, in the
 * order of enum counter below.  Without HEAP_COUNT_FILE (or when it cannot
 * be mapped) the counts stay in this process and nothing is reported.
 *
 * Nothing here allocates: getenv, open, ftruncate and mmap do not.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

enum counter {
  kMalloc,
  kCalloc,
  kRealloc,
  kFree,
  kAligned, /* posix_memalign, aligned_alloc, memalign, valloc, pvalloc */
  kCounters = 8 /* room in the file's layout; the rest stay 0 */
};

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

/* Counts made before the file is mapped (the dynamic loader and early
 * constructors) land here and are carried over. */
static uint64_t early[kCounters];
static uint64_t* counts = early;

static void count(enum counter which) { __atomic_fetch_add(&counts[which], 1, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void mapCountFile(void) {
  const char* path = getenv("HEAP_COUNT_FILE");
  if (path == NULL || path[0] == '\0') return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t size = sizeof early;
  void* mapped = MAP_FAILED;
  if (ftruncate(fd, (off_t)size) == 0) mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return;
  uint64_t* shared = mapped;
  for (int i = 0; i < kCounters; ++i) shared[i] = __atomic_load_n(&early[i], __ATOMIC_RELAXED);
  __atomic_store_n(&counts, shared, __ATOMIC_RELEASE);
}

void* malloc(size_t size) {
  count(kMalloc);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(kCalloc);
  return __libc_calloc(n, size);
}

void* realloc(void* block, size_t size) {
  count(kRealloc);
  return __libc_realloc(block, size);
}

void* reallocarray(void* block, size_t n, size_t size) {
  count(kRealloc);
  size_t total = 0;
  if (__builtin_mul_overflow(n, size, &total)) return NULL;
  return __libc_realloc(block, total);
}

void free(void* block) {
  if (block != NULL) count(kFree);
  __libc_free(block);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count(kAligned);
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(kAligned);
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  count(kAligned);
  return __libc_memalign(alignment, size);
}

void* valloc(size_t size) {
  count(kAligned);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  count(kAligned);
  return __libc_pvalloc(size);
}
