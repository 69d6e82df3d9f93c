#include "http/operation_memory.hpp"

#include <array>
#include <vector>

namespace korvane::http::operation_memory {
namespace {

constexpr std::size_t kClasses = kMaxPooledSize / kSizeClass;

std::size_t class_of(std::size_t size) { return (size + kSizeClass - 1) / kSizeClass; }  // 1..kClasses

// Set while this thread's lists exist: operations destroyed during the thread's own exit,
// after its lists, go straight back to the heap (a bool needs no destructor, so it can
// still be read then).
thread_local bool lists_alive = false;

struct FreeLists {
  std::array<std::vector<void*>, kClasses> lists;
  FreeLists() { lists_alive = true; }
  ~FreeLists() {
    lists_alive = false;
    for (auto& list : lists) {
      for (void* block : list) ::operator delete(block);
    }
  }
};

thread_local FreeLists free_lists;

}  // namespace

// Under AddressSanitizer every block goes back to the heap, so that a use after free of an
// operation's state is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

void* allocate(std::size_t size) {
  if (!kPooling || size == 0 || size > kMaxPooledSize) return ::operator new(size == 0 ? 1 : size);
  const std::size_t size_class = class_of(size);
  auto& lists = free_lists;  // constructs this thread's lists on first use
  if (!lists_alive) return ::operator new(size_class * kSizeClass);
  auto& list = lists.lists[size_class - 1];
  if (!list.empty()) {
    void* block = list.back();
    list.pop_back();
    return block;
  }
  return ::operator new(size_class * kSizeClass);
}

void deallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (!kPooling || size == 0 || size > kMaxPooledSize || !lists_alive) {
    ::operator delete(block);
    return;
  }
  auto& list = free_lists.lists[class_of(size) - 1];
  if (list.size() >= kMaxFreeBlocks) {
    ::operator delete(block);
    return;
  }
  try {
    list.push_back(block);
  } catch (...) {
    ::operator delete(block);
  }
}

}  // namespace korvane::http::operation_memory
