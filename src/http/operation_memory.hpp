// Memory for the state of asynchronous operations in flight on a connection (a WebSocket
// read or write and the operations they are made of). Asio's own per-thread cache keeps
// only blocks of up to about 1 KiB, two of each kind, while a WebSocket read or write
// holds several larger ones at a time, so every message would cost a few mallocs. This
// allocator keeps freed blocks in per-thread free lists by size class instead, so that in
// steady state a message's operations reuse the blocks of the previous one.
//
// Each list holds at most kMaxFreeBlocks blocks; blocks above kMaxPooledSize come from and
// go back to the heap directly. The lists are per thread: a block freed on another thread
// than the one that allocated it simply joins that thread's lists.
#pragma once

#include <cstddef>
#include <new>

namespace korvane::http {

namespace operation_memory {
inline constexpr std::size_t kSizeClass = 256;
inline constexpr std::size_t kMaxPooledSize = 8 * 1024;
inline constexpr std::size_t kMaxFreeBlocks = 4096;

void* allocate(std::size_t size);
void deallocate(void* block, std::size_t size) noexcept;
}  // namespace operation_memory

template <class T>
class OperationAllocator {
 public:
  using value_type = T;
  OperationAllocator() noexcept = default;
  template <class U>
  OperationAllocator(const OperationAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned operation state");
    return static_cast<T*>(operation_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { operation_memory::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const OperationAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace korvane::http
