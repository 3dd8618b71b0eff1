#include "tests/allocation_count.h"

#include <cstdlib>
#include <new>

namespace quorvane::testing {
namespace {

// Plain data, so that it needs no construction on any thread, the first allocation of a new
// thread included.
thread_local size_t* counted = nullptr;

void* allocate(size_t n) {
  if (counted != nullptr) *counted += n;
  // malloc(0) may give null, which is no answer for operator new.
  return std::malloc(n == 0 ? 1 : n);
}

void* allocate_or_throw(size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocationCount::AllocationCount() {
  counted = &bytes_;
}

AllocationCount::~AllocationCount() {
  counted = nullptr;
}

}  // namespace quorvane::testing

// Every form that the library's defaults would pair with another, so that each allocation is
// freed by the same allocator that made it, also under AddressSanitizer.
void* operator new(size_t n) {
  return quorvane::testing::allocate_or_throw(n);
}
void* operator new[](size_t n) {
  return quorvane::testing::allocate_or_throw(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return quorvane::testing::allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return quorvane::testing::allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
