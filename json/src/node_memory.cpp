// Memory of the node classes and of their texts. Everything comes from the general heap
// and goes back to it as soon as the tree lets it go: the library keeps no pool, no
// cache and nothing per thread. What keeps a large reply cheap is the block: the reader
// places the children of each array and object, with their texts, in one allocation
// that their container owns.
#include <cstring>
#include <limits>
#include <new>

#include "internal.h"
#include "varnok/json.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_JSON_ASAN 1
#endif
#endif
#if VARNOK_JSON_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace varnok::json {

void* TJsonBase::operator new(std::size_t size) {
  return ::operator new(size);
}

void TJsonBase::operator delete(TJsonBase* node, std::destroying_delete_t) noexcept {
  // The flag is read first: the node is gone once its destructor has run.
  if (!node->FInBlock) {
    node->~TJsonBase();
    ::operator delete(static_cast<void*>(node));
    return;
  }
#if VARNOK_JSON_ASAN
  // The sanitizer cannot see a node in a block go: the node is marked unusable, so that
  // a use after its deletion is still caught.
  const std::size_t size =
      dynamic_cast<TJsonPair*>(node) != nullptr ? sizeof(TJsonPair) : sizeof(TJsonValue);
  node->~TJsonBase();
  ASAN_POISON_MEMORY_REGION(node, size);
#else
  node->~TJsonBase();
#endif
}

void TJsonBase::operator delete(void* pointer) noexcept {
  ::operator delete(pointer);
}

namespace detail {
namespace {

// A text's head is its length, in as many code units as a size takes. Texts are given
// back unsized, since clang does not enable sized deallocation by default.
constexpr std::size_t kHeadUnits = kTextHeadUnits;

void WriteHead(char16_t* block, std::size_t head) noexcept {
  std::memcpy(block, &head, sizeof head);
}

}  // namespace

char16_t* NewTextRoom(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(char16_t) / 2) {
    throw std::bad_alloc();
  }
  auto* block = static_cast<char16_t*>(::operator new((kHeadUnits + capacity) * sizeof(char16_t)));
  WriteHead(block, 0);
  return block;
}

char16_t* TextUnits(char16_t* block) noexcept {
  return block + kHeadUnits;
}

void SetTextLength(char16_t* block, std::size_t length) noexcept {
  WriteHead(block, length);
}

char16_t* NewText(std::u16string_view text) {
  char16_t* block = NewTextRoom(text.size());
  if (block != nullptr) {
    std::memcpy(TextUnits(block), text.data(), text.size() * sizeof(char16_t));
    SetTextLength(block, text.size());
  }
  return block;
}

void FreeText(char16_t* block) noexcept {
  ::operator delete(block);
}

// Each block starts with a head, the link to the block allocated before it for the same
// container (nullptr for the first): a container whose children came in several blocks
// keeps only the last, and freeing it frees the chain.
constexpr std::size_t kBlockHeadBytes = sizeof(void*);

void* BlockHead(void* block) noexcept {
  return static_cast<char*>(block) - kBlockHeadBytes;
}

void* NewBlock(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kBlockHeadBytes) throw std::bad_alloc();
  void* head = ::operator new(kBlockHeadBytes + bytes);
  void* const none = nullptr;
  std::memcpy(head, &none, sizeof none);
  return static_cast<char*>(head) + kBlockHeadBytes;
}

void ChainBlock(void* block, void* previous) noexcept {
  std::memcpy(BlockHead(block), &previous, sizeof previous);
}

void* PreviousBlock(void* block) noexcept {
  void* previous = nullptr;
  std::memcpy(&previous, BlockHead(block), sizeof previous);
  return previous;
}

void FreeBlock(void* block) noexcept {
  while (block != nullptr) {
    void* previous = nullptr;
    std::memcpy(&previous, BlockHead(block), sizeof previous);
    // The sanitizer's own free checks the whole block, marked parts included.
    ::operator delete(BlockHead(block));
    block = previous;
  }
}

void LinkBlock(void* block, void* next) noexcept {
#if VARNOK_JSON_ASAN
  // The first child's room was marked unusable when it went.
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof next);
#endif
  std::memcpy(block, &next, sizeof next);
}

void* LinkedBlock(const void* block) noexcept {
  void* next = nullptr;
  std::memcpy(&next, block, sizeof next);
  return next;
}

}  // namespace detail
}  // namespace varnok::json
