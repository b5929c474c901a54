// Pieces shared by the library's source files and by nothing outside them.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnok/json.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace varnok::json::detail {

// Whitespace for the reader is every code unit from U+0000 to U+0020.
inline bool IsBlank(char16_t c) noexcept {
  return c <= u' ';
}

inline std::u16string_view Trim(std::u16string_view s) noexcept {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

inline char16_t AsciiLower(char16_t c) noexcept {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// Equal length and equal code units, the letters A-Z matching a-z; nothing else folds.
inline bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Lexing pieces shared by the readers, the number texts and the standard pass.
inline bool IsDigit(char16_t c) noexcept {
  return c >= u'0' && c <= u'9';
}

// The value of a hexadecimal digit, either case; -1 for any other character.
inline int HexDigitValue(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits of a \u escape; -1 when one of them is
// not a hexadecimal digit.
template <typename Unit>
inline int HexEscapeUnit(const Unit* digits) noexcept {
  int unit = 0;
  for (int k = 0; k < 4; ++k) {
    // A byte above 0x7F (UTF-8) is no digit, whatever the sign of char.
    const int digit =
        HexDigitValue(static_cast<char16_t>(static_cast<std::make_unsigned_t<Unit>>(digits[k])));
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The escapes of one letter that RFC 8259 names besides \u.
inline bool IsShortEscape(char16_t letter) noexcept {
  return letter == u'"' || letter == u'\\' || letter == u'/' || letter == u'b' || letter == u'f' ||
         letter == u'n' || letter == u'r' || letter == u't';
}

// The code unit a one-letter escape stands for: \b \f \n \r \t their controls, any
// other letter (the quotation mark, the backslash, the solidus) itself.
inline char16_t UnescapedUnit(char16_t letter) noexcept {
  switch (letter) {
    case u'b':
      return u'\b';
    case u'f':
      return u'\f';
    case u'n':
      return u'\n';
    case u'r':
      return u'\r';
    case u't':
      return u'\t';
    default:
      return letter;
  }
}

// ASCII text widened to UTF-16, for building messages from literals and digits.
inline std::u16string Widen(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// The regional decimal separator, and its copy as it was when the last node was made.
inline std::atomic<char16_t> gRegionalDecimalSeparator{u'.'};
inline std::atomic<char16_t> gDecimalSeparatorSnapshot{u'.'};

// Stores the regional decimal separator into DecimalSeparatorSnapshot; every node
// constructor runs it, so it is inline.
inline void RefreshDecimalSeparatorSnapshot() noexcept {
  gDecimalSeparatorSnapshot.store(gRegionalDecimalSeparator.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
}

// The text of a string value or a member name: one block holding a head (the length),
// then the code units, so that a value needs one word for it. An empty text has no
// block (nullptr). The reader places texts in their container's block, and their node
// knows not to free them.
char16_t* NewText(std::u16string_view text);
// A block of room for capacity code units, whose length SetTextLength fixes once they
// are written; nullptr for no room.
char16_t* NewTextRoom(std::size_t capacity);
char16_t* TextUnits(char16_t* block) noexcept;
void SetTextLength(char16_t* block, std::size_t length) noexcept;
void FreeText(char16_t* block) noexcept;
inline constexpr std::size_t kTextHeadUnits = sizeof(std::size_t) / sizeof(char16_t);
inline std::u16string_view TextOf(const char16_t* block) noexcept {
  if (block == nullptr) return {};
  std::size_t length = 0;
  std::memcpy(&length, block, sizeof length);
  return {block + kTextHeadUnits, length};
}

// Memory for the children of one container that are made together: their nodes from
// the front, their texts behind them. The container owns the block and frees it once
// its children are destroyed.
void* NewBlock(std::size_t bytes);
// Links block to the one allocated before it for the same container; FreeBlock of the
// last frees them all.
void ChainBlock(void* block, void* previous) noexcept;
void* PreviousBlock(void* block) noexcept;
void FreeBlock(void* block) noexcept;
// Chains blocks whose children are gone through their first word, and reads the link.
void LinkBlock(void* block, void* next) noexcept;
void* LinkedBlock(const void* block) noexcept;

// The room an array or object takes in the block of its parent's children.
inline constexpr std::size_t kContainerBytes = sizeof(TJsonArray) > sizeof(TJsonObject)
                                                   ? sizeof(TJsonArray)
                                                   : sizeof(TJsonObject);

// Hands out the room of a block front to back. Each request is checked against what is
// left, so that a count that fell short costs an allocation of its own, never memory
// beyond the block.
class BlockCursor {
 public:
  // Code units that texts of up to length units in all take in a block, heads
  // included: each text is rounded up to whole heads, so that the next head stays
  // aligned.
  static std::size_t TextUnitsFor(std::size_t length, std::size_t texts) noexcept {
    return length + texts * (2 * kTextHeadUnits - 1);
  }

  BlockCursor(void* block, std::size_t nodeBytes, std::size_t bytes) noexcept
      : node_(static_cast<char*>(block)),
        nodeEnd_(static_cast<char*>(block) + nodeBytes),
        text_(reinterpret_cast<char16_t*>(static_cast<char*>(block) + nodeBytes)),
        textEnd_(reinterpret_cast<char16_t*>(static_cast<char*>(block) + bytes)) {}
  // Room for one node of size bytes (a multiple of the pointer size), or nullptr.
  void* NodeRoom(std::size_t size) noexcept {
    if (static_cast<std::size_t>(nodeEnd_ - node_) < size) return nullptr;
    void* room = node_;
    node_ += size;
    return room;
  }
  // Where the code units of the next text, of at most capacity units, go (nullptr when
  // they do not fit); TakeText seals them and returns the text's block, or nullptr for
  // an empty text, which takes no room.
  char16_t* TextRoom(std::size_t capacity) const noexcept {
    if (static_cast<std::size_t>(textEnd_ - text_) < TextUnitsFor(capacity, 1)) return nullptr;
    return text_ + kTextHeadUnits;
  }
  char16_t* TakeText(std::size_t length) noexcept {
    if (length == 0) return nullptr;
    char16_t* block = text_;
    std::memcpy(block, &length, sizeof length);
    // The next head stays aligned for the size it holds.
    text_ += kTextHeadUnits + (length + kTextHeadUnits - 1) / kTextHeadUnits * kTextHeadUnits;
    return block;
  }

 private:
  char* node_;
  char* nodeEnd_;
  char16_t* text_;
  char16_t* textEnd_;
};

// The first quotation mark or backslash in [at, end), or end. Texts are scanned eight
// code units at a time where the processor has SSE2 (every x86-64 one), four at a time
// in a 64-bit word elsewhere.
inline const char16_t* FindQuoteOrBackslash(const char16_t* at, const char16_t* end) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i quotes = _mm_set1_epi16(u'"');
  const __m128i backslashes = _mm_set1_epi16(u'\\');
  while (end - at >= 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i found =
        _mm_or_si128(_mm_cmpeq_epi16(units, quotes), _mm_cmpeq_epi16(units, backslashes));
    const int mask = _mm_movemask_epi8(found);
    if (mask != 0) return at + std::countr_zero(static_cast<unsigned>(mask)) / 2;
    at += 8;
  }
#else
  // A unit equal to the one sought turns its lane to zero.
  constexpr std::uint64_t kLaneOnes = 0x0001000100010001ULL;
  constexpr std::uint64_t kLaneHighs = 0x8000800080008000ULL;
  constexpr std::uint64_t kQuotes = kLaneOnes * u'"';
  constexpr std::uint64_t kBackslashes = kLaneOnes * u'\\';
  auto hasZeroLane = [](std::uint64_t x) { return ((x - kLaneOnes) & ~x & kLaneHighs) != 0; };
  while (end - at >= 4) {
    std::uint64_t units;
    std::memcpy(&units, at, sizeof units);
    if (hasZeroLane(units ^ kQuotes) || hasZeroLane(units ^ kBackslashes)) break;
    at += 4;
  }
#endif
  while (at < end && *at != u'"' && *at != u'\\') ++at;
  return at;
}

// The same search in UTF-8 bytes, sixteen at a time where the processor has SSE2, eight
// in a word elsewhere.
inline const char* FindQuoteOrBackslash(const char* at, const char* end) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i found =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes));
    const int mask = _mm_movemask_epi8(found);
    if (mask != 0) return at + std::countr_zero(static_cast<unsigned>(mask));
    at += 16;
  }
#else
  // A byte equal to the one sought turns its lane to zero.
  constexpr std::uint64_t kLaneOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLaneHighs = 0x8080808080808080ULL;
  constexpr std::uint64_t kQuotes = kLaneOnes * '"';
  constexpr std::uint64_t kBackslashes = kLaneOnes * '\\';
  auto hasZeroLane = [](std::uint64_t x) { return ((x - kLaneOnes) & ~x & kLaneHighs) != 0; };
  while (end - at >= 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    if (hasZeroLane(bytes ^ kQuotes) || hasZeroLane(bytes ^ kBackslashes)) break;
    at += 8;
  }
#endif
  while (at < end && *at != '"' && *at != '\\') ++at;
  return at;
}

// The first quotation mark, backslash or byte above 0x7F in [at, end), or end.
inline const char* FindQuoteBackslashOrNonAscii(const char* at, const char* end) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // A byte above 0x7F has its own high bit set.
    const __m128i found = _mm_or_si128(
        bytes, _mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)));
    const int mask = _mm_movemask_epi8(found);
    if (mask != 0) return at + std::countr_zero(static_cast<unsigned>(mask));
    at += 16;
  }
#endif
  while (at < end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) < 0x80) ++at;
  return at;
}

// Widens count ASCII bytes to as many code units at out, sixteen at a time where the
// processor has SSE2.
inline void WidenAscii(const char* bytes, std::size_t count, char16_t* out) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
  // Eight bytes at a time, the last eight overlapping the ones before.
  if (count >= 8) {
    auto widenEightAt = [&](std::size_t i) {
      const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    };
    for (std::size_t i = 0; i + 8 < count; i += 8) widenEightAt(i);
    widenEightAt(count - 8);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
}

// Reads the sequence that starts with the byte above 0x7F at bytes[i] (of n) as
// FromUtf8 does: its one or two code units, or U+FFFD for a maximal ill-formed subpart,
// go to out, which moves past them; returns the bytes read.
std::size_t DecodeUtf8Sequence(const std::uint8_t* bytes, std::size_t n, std::size_t i,
                               char16_t*& out) noexcept;

// The integer form: the value, or false for any other text.
bool TryJsonToInteger(std::u16string_view text, std::int64_t& value) noexcept;

// The numbers servers nearly always send: an optional '-', decimal digits, optionally
// '.' and more digits, fifteen digits at most. jvInteger with integer or jvNumber with
// number, the values TryJsonToInteger and TryJsonToFloat give; jvNone for any other
// text, which they must read.
TJsonValueType ReadPlainNumber(std::u16string_view text, std::int64_t& integer,
                               double& number) noexcept;

// The JSON text of a number (see FloatToJson) or an integer, written at out; the end
// of the text is returned. Neither writes more than kLongestNumber code units
// ("-1.23456789012345E-308", "-9223372036854775808").
inline constexpr std::size_t kLongestNumber = 24;
char16_t* WriteFloat(char16_t* out, double value);
char16_t* WriteInteger(char16_t* out, std::int64_t value);
void AppendFloat(std::u16string& out, double value);
void AppendInteger(std::u16string& out, std::int64_t value);

}  // namespace varnok::json::detail

namespace varnok::json {

class TJsonBase;
class TJsonValue;
class TJsonArray;
class TJsonObject;
class TJsonPair;

// Walks over whole trees without recursion, so that no depth of nesting can exhaust
// the stack: destroying, deep copying and writing.
// The one-pass reading of standard JSON (one_pass_reader.cpp): true when the whole text
// is one standard JSON document of the target's kind, read into the target; false, with
// the target untouched, for any other text, which the lenient reader then reads.
bool ReadStandardJson(TJsonValue& target, std::u16string_view text);
bool ReadStandardJson(TJsonArray& target, std::u16string_view text);
bool ReadStandardJson(TJsonObject& target, std::u16string_view text);
// The same from UTF-8 bytes, giving the tree that FromUtf8 and the reading above give;
// false for any other text, which ParseUtf8 then reads through FromUtf8 and Parse.
bool ReadStandardJson(TJsonValue& target, std::string_view utf8);
bool ReadStandardJson(TJsonArray& target, std::string_view utf8);
bool ReadStandardJson(TJsonObject& target, std::string_view utf8);

class JsonTree {
 public:
  // Destroy an array or object that no value holds any more, and everything below it,
  // with a loop instead of recursion.
  static void DisposeArray(TJsonArray* array) noexcept;
  static void DisposeObject(TJsonObject* object) noexcept;
  // Destroys the children of a container and frees the list's storage, leaving a plain
  // container's children to go with its block.
  template <typename Node>
  static void DestroyChildren(std::vector<std::unique_ptr<Node>>& list, bool& plain) noexcept;
  // Clears the plain mark of the container of a value that has just made the empty
  // array or object the reader left unmade.
  static void OwnsContainerNow(TJsonValue& value) noexcept;
  // Moves the content of source, a value no tree holds, into target, which is empty.
  static void TakeContent(TJsonValue& source, TJsonValue& target) noexcept;

  // Deep copies that are complete before anything links them into a tree, so that a
  // source that contains the receiver is read as it stood.
  static std::unique_ptr<TJsonValue> CopyValue(const TJsonValue& source, TJsonBase* owner);
  static std::unique_ptr<TJsonObject> CopyObject(const TJsonObject& source, TJsonBase* owner);
  static std::unique_ptr<TJsonArray> CopyArray(const TJsonArray& source, TJsonBase* owner);

  // The same copies as lists of children owned by owner, for Assign of an array or
  // an object, whose receiver keeps its identity.
  static std::vector<std::unique_ptr<TJsonValue>> CopyItems(const TJsonArray& source,
                                                            TJsonBase* owner);
  static std::vector<std::unique_ptr<TJsonPair>> CopyPairs(const TJsonObject& source,
                                                           TJsonBase* owner);

  // Appends the JSON text of any node.
  static void Write(const TJsonBase& node, std::u16string& out);
  static void WriteInto(const TJsonBase& node, std::u16string& out);

 private:
  struct CopyJob {
    const TJsonValue* source;
    TJsonValue* target;
  };
  static void CopyInto(const TJsonValue& source, TJsonValue& target, std::vector<CopyJob>& jobs);
  static void FillItems(const TJsonArray& source, TJsonBase* owner,
                        std::vector<std::unique_ptr<TJsonValue>>& list, std::vector<CopyJob>& jobs);
  static void FillPairs(const TJsonObject& source, TJsonBase* owner,
                        std::vector<std::unique_ptr<TJsonPair>>& list, std::vector<CopyJob>& jobs);
  static void RunCopyJobs(std::vector<CopyJob>& jobs);
  static void DisposeContainers(TJsonArray* arrays, TJsonObject* objects) noexcept;
};

}  // namespace varnok::json
