#include "tool/startup/heap.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Whether this kernel maps pages on request (Linux 5.14 and later).
bool kernel_populates() {
  const std::size_t size = 4096;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return false;
  }
  const bool populates = madvise(memory, size, MADV_POPULATE_WRITE) == 0;
  munmap(memory, size);
  return populates;
}

TEST(PrefaultHeap, TheSmallBlocksThatFollowNeedNoPageFault) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap of glibc's malloc only";
#endif
  if (!kernel_populates()) {
    GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  }
  kavlo::cli::prefault_heap(std::size_t{512} * 1024);

  // 256 KiB in the small blocks OpenSSL's start-up takes, each written as it comes.
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(1024);
  const long before = minor_faults();
  for (int i = 0; i < 1024; ++i) {
    blocks.push_back(std::make_unique<char[]>(256));
    std::memset(blocks.back().get(), 1, 256);
  }
  const long faults = minor_faults() - before;
  // Without the prefault, each of the 64 pages takes a fault of its own.
  EXPECT_LT(faults, 8);
}

}  // namespace
