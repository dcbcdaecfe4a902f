#include "tool/startup/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavlo::cli {

void prefault_heap(std::size_t bytes) {
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  // Blocks below malloc's mmap threshold (128 KiB) come from the heap. Freed, they merge back
  // into its top, which malloc would give back to the system once it grows past its trim
  // threshold (also 128 KiB): raised, the top keeps the mapped pages for the blocks to come.
  constexpr std::size_t block = std::size_t{64} * 1024;
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes + block));
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / block + 1);
  for (std::size_t taken = 0; taken < bytes; taken += block) {
    void* memory = std::malloc(block);
    if (memory == nullptr) {
      break;
    }
    blocks.push_back(memory);
    const auto start = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(memory) + block) & ~(page - 1);
    // Maps zeroed pages where none is mapped yet, and leaves the contents as they are: failing
    // (an older kernel) only leaves the pages to be faulted in as before.
    ::madvise(static_cast<char*>(memory) + (start - reinterpret_cast<std::uintptr_t>(memory)),
              end - start, MADV_POPULATE_WRITE);
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    std::free(*it);
  }
#else
  (void)bytes;
#endif
}

}  // namespace kavlo::cli
