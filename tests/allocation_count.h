// The bytes a piece of code takes from operator new, for tests that bound what a read may
// allocate. Linked into a test binary, it replaces that binary's global operator new and
// delete (the forms without alignment) with ones that forward to malloc and free.
//
// Counts on the thread that made it only, while it lives; one at a time per thread.
#pragma once

#include <cstddef>

namespace quorvane::testing {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Bytes asked of operator new on this thread since the count began, freed ones included.
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

}  // namespace quorvane::testing
