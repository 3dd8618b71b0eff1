// Counts the heap allocations of the process it is preloaded into, for bench/compare:
//
//   LD_PRELOAD=libmalloc_count.so MALLOC_COUNT_FILE=PATH program ...
//
// Each SIGUSR2 writes the number of allocations made so far (malloc, calloc, realloc,
// aligned forms; operator new goes through malloc) as decimal digits to PATH, replacing it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<uint64_t> allocations{0};
const char* count_file = nullptr;

// Async-signal-safe: digits by hand, then open, write, close.
void report(int) {
  if (count_file == nullptr) return;
  char digits[24];
  size_t n = 0;
  uint64_t v = allocations.load(std::memory_order_relaxed);
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, digits + sizeof digits - n, n);
  ::close(fd);
}

__attribute__((constructor)) void install() {
  count_file = std::getenv("MALLOC_COUNT_FILE");
  struct sigaction sa {};
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

void* memalign(size_t alignment, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
  return memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
