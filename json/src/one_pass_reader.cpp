// The reader's fast path: standard JSON (RFC 8259) read in one pass, front to back, from
// UTF-16 text or straight from UTF-8 bytes (ParseUtf8), whose texts it turns into UTF-16
// as FromUtf8 would. The replies a store server sends, and every text the kiosk's
// standard pass writes, are standard JSON; for those the lenient reader's cuts give
// exactly what the grammar gives, so this path builds the same tree. Anything else (a
// lenient form, an escape other than the standard ones, a blank other than space, tab,
// line feed and carriage return, too deep a nesting, an error) makes it give up before
// the target is touched, and the lenient reader reads the text from the start, with its
// own results and error texts.
//
// The values of an open array or object wait as small slots on a stack until it closes
// (or until a few thousand have gathered); then its children are made in one block with
// their texts, as the lenient reader places them, and a nested array or object moves
// into the block of its parent once that closes. An array of millions of items takes a
// chain of blocks instead of a stack of millions of slots.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "internal.h"
#include "varnok/json.h"

namespace varnok::json {
namespace {

// Room for extra more elements, growing the capacity at least twofold when it must grow.
template <typename Vector>
void MakeRoom(Vector& vector, std::size_t extra) {
  if (vector.capacity() - vector.size() >= extra) return;
  vector.reserve(std::max(vector.size() + extra, 2 * vector.capacity()));
}

}  // namespace

template <typename Unit>
class OnePassReader {
 public:
  explicit OnePassReader(std::basic_string_view<Unit> text)
      : text_(text),
        at_(text.data()),
        end_(text.data() + text.size()),
        keepNames_(text.size() >= kKeepNamesFrom) {
    // A first room for the usual reply, so that the stacks seldom grow.
    slots_.reserve(std::min<std::size_t>(text.size() / 4 + 4, 1024));
    frames_.reserve(8);
    chunks_.reserve(8);
    pending_.reserve(8);
  }
  OnePassReader(const OnePassReader&) = delete;
  OnePassReader& operator=(const OnePassReader&) = delete;
  ~OnePassReader();

  bool ReadInto(TJsonValue& target);
  template <typename Container>
  bool ReadInto(Container& target);

 private:
  // Where a slot's text is: in the source, in scratch_, or (a member's name) kept in
  // the name blocks, already in its final form; kEmpty marks an array or object that
  // holds nothing, which waits on no list.
  enum class Form : std::uint8_t { kNone, kSource, kScratch, kKept, kEmpty };
  // A value read, or a member's name: 16 bytes, as many as a value of RapidJSON's.
  struct Slot {
    union {
      std::int64_t integer;
      double number;
      const Unit* units;   // a text in the source (UTF-16 only)
      std::size_t offset;  // a text in scratch_
      char16_t* kept;      // a name kept once
    };
    std::uint32_t length;
    TJsonValueType type;
    Form form;
  };
  struct Frame {
    std::size_t firstSlot;
    std::size_t firstPending;
    std::size_t firstChunk;
    std::size_t scratchStart;
    std::size_t children;
    void* lastBlock;
    bool object;
    bool plain;
  };
  // Children made in one block, side by side.
  struct Chunk {
    char* first;
    std::size_t count;
  };
  // The children of an array or object read and closed, waiting for the container
  // that will keep them: one made in its parent's block, or the target. A text given up
  // on destroys them and frees their blocks.
  struct Pending {
    std::vector<std::unique_ptr<TJsonValue>> items;
    std::vector<std::unique_ptr<TJsonPair>> pairs;
    void* block = nullptr;
    bool plain = false;

    Pending() = default;
    Pending(Pending&& other) noexcept
        : items(std::move(other.items)),
          pairs(std::move(other.pairs)),
          block(std::exchange(other.block, nullptr)),
          plain(other.plain) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      items.clear();
      pairs.clear();
      detail::FreeBlock(block);
    }
  };

  // Slots a frame gathers before its children are made.
  static constexpr std::size_t kChunkSlots = 4096;

  bool ReadRoot();
  bool ReadValue(int depth);
  bool ReadContainer(bool object, int depth);
  bool ReadString(Slot& slot);
  bool ReadNumber();
  [[gnu::noinline]] bool ReadOtherNumber(const Unit* start, const Unit* p);
  bool ReadWord(std::string_view word, TJsonValueType type, bool value);
  // Appends the text of [from, to), with no quotation mark or backslash in it, to
  // scratch_: UTF-16 as it is, UTF-8 as FromUtf8 reads it.
  void AppendRun(const Unit* from, const Unit* to);
  void SkipBlanks() noexcept {
    while (at_ < end_ && (*at_ == u' ' || *at_ == u'\n' || *at_ == u'\r' || *at_ == u'\t')) ++at_;
  }

  // The text of a slot in UTF-16 units, for one in scratch_ or in UTF-16 source.
  std::u16string_view TextOf(const Slot& slot) const noexcept {
    if constexpr (std::is_same_v<Unit, char16_t>) {
      if (slot.form == Form::kSource) return {slot.units, slot.length};
    }
    return {scratch_.data() + slot.offset, slot.length};
  }
  // Copies the slot's text to out: a text in UTF-8 source is ASCII, widened byte by
  // byte.
  void CopyUnits(const Slot& slot, char16_t* out) const noexcept {
    if constexpr (std::is_same_v<Unit, char>) {
      if (slot.form == Form::kSource) {
        detail::WidenAscii(slot.units, slot.length, out);
        return;
      }
    }
    const std::u16string_view text = TextOf(slot);
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  }
  // The slot's text in the block (nullptr for an empty one, which takes no room).
  char16_t* PutText(const Slot& slot, detail::BlockCursor& cursor) const noexcept {
    if (slot.form == Form::kKept) return slot.kept;
    if (slot.length == 0) return nullptr;
    CopyUnits(slot, cursor.TextRoom(slot.length));
    return cursor.TakeText(slot.length);
  }
  template <typename Child>
  void MakeChildren(Frame& frame);
  void Flush(Frame& frame);
  void Close();
  void FillValue(TJsonValue& value, const Slot& slot, detail::BlockCursor& cursor,
                 char*& containerRoom, std::size_t& pending);
  static void MoveContent(Pending& from, TJsonArray& to) noexcept;
  static void MoveContent(Pending& from, TJsonObject& to) noexcept;
  template <typename Child>
  static void DestroyChunk(const Chunk& chunk) noexcept;
  // Turns a name slot into one kept once, when the name is short and room is left;
  // member is the name's place in its object.
  void KeepName(Slot& slot, std::size_t member);
  // The same for its text in UTF-16 units, or in ASCII bytes of UTF-8 source.
  template <typename Name>
  void KeepName(Slot& slot, std::size_t member, Name name);
  [[gnu::noinline]] void AddName(Slot& slot, std::u16string_view name, std::size_t hash,
                                 std::size_t at);
  // Hands the name blocks to the root's chain of blocks, which frees them with the tree.
  void GiveNames(void*& rootBlock) noexcept;

  std::basic_string_view<Unit> text_;
  const Unit* at_;
  const Unit* end_;
  std::vector<Slot> slots_;
  std::vector<Frame> frames_;
  std::vector<Chunk> chunks_;
  std::vector<Pending> pending_;
  std::u16string scratch_;

  // Member names, each kept once for the whole tree: a reply repeats the same few names
  // in every product. An open-addressed table of the kept texts, and their blocks,
  // chained like the children's; the root's chain takes them at the end, so that they
  // go when the whole tree goes, after every member that shows them.
  static constexpr std::size_t kLongestKeptName = 64;
  static constexpr std::size_t kMostKeptNames = 4096;
  static constexpr std::size_t kNameBlockUnits = 2048;
  // A short text has few names to share; keeping them would cost more than it saves.
  static constexpr std::size_t kKeepNamesFrom = 4096;
  bool keepNames_;
  std::vector<char16_t*> nameTable_;
  // The objects of a reply repeat their members in the same order: the name kept for
  // the same place in the object read before is tried first, before the table.
  static constexpr std::size_t kGuessedPlaces = 32;
  std::array<char16_t*, kGuessedPlaces> lastNames_{};
  std::size_t keptNames_ = 0;
  void* nameBlock_ = nullptr;
  char16_t* nameRoom_ = nullptr;
  std::size_t nameRoomUnits_ = 0;
};

template <typename Unit>
OnePassReader<Unit>::~OnePassReader() {
  // A text given up on: the children already made in open containers go, with their
  // blocks; the closed containers still waiting go with pending_.
  while (!frames_.empty()) {
    const Frame& frame = frames_.back();
    for (std::size_t k = frame.firstChunk; k < chunks_.size(); ++k) {
      if (frame.object) {
        DestroyChunk<TJsonPair>(chunks_[k]);
      } else {
        DestroyChunk<TJsonValue>(chunks_[k]);
      }
    }
    chunks_.resize(frame.firstChunk);
    detail::FreeBlock(frame.lastBlock);
    frames_.pop_back();
  }
  // No member reads its name as it goes.
  detail::FreeBlock(nameBlock_);
}

// Names of replies differ in their length and in their first, middle and last units.
// An ASCII name in UTF-8 bytes hashes as its UTF-16 units do.
template <typename Name>
static std::size_t NameHash(Name name) noexcept {
  using Code = std::make_unsigned_t<typename Name::value_type>;
  const std::size_t n = name.size();
  return (n * 0x9E3779B9U) ^ (static_cast<std::size_t>(static_cast<Code>(name[0])) * 0x85EBCA6BU) ^
         (static_cast<std::size_t>(static_cast<Code>(name[n / 2])) * 0xC2B2AE35U) ^
         (static_cast<std::size_t>(static_cast<Code>(name[n - 1])) * 0x27D4EB2FU);
}

// The same for an ASCII name in UTF-8 bytes, which are widened eight at a time.
static bool SameUnits(const char16_t* text, std::string_view name) noexcept {
  const std::u16string_view kept = detail::TextOf(text);
  if (kept.size() != name.size()) return false;
  const std::size_t n = name.size();
#if defined(__SSE2__) || defined(_M_X64)
  if (n >= 8) {
    auto sameEightAt = [&](std::size_t i) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(name.data() + i));
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept.data() + i));
      return _mm_movemask_epi8(
                 _mm_cmpeq_epi16(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), units)) == 0xFFFF;
    };
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (!sameEightAt(i)) return false;
    }
    return sameEightAt(n - 8);
  }
#endif
  if (n >= 4) {
    // Four bytes widened in a word, the last four overlapping the ones before.
    auto sameFourAt = [&](std::size_t i) {
      const char16_t widened[4] = {
          static_cast<unsigned char>(name[i]), static_cast<unsigned char>(name[i + 1]),
          static_cast<unsigned char>(name[i + 2]), static_cast<unsigned char>(name[i + 3])};
      return std::memcmp(widened, kept.data() + i, sizeof widened) == 0;
    };
    return sameFourAt(0) && sameFourAt(n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i] != static_cast<unsigned char>(name[i])) return false;
  }
  return true;
}

static bool SameUnits(const char16_t* text, std::u16string_view name) noexcept {
  const std::u16string_view kept = detail::TextOf(text);
  if (kept.size() != name.size()) return false;
  // Names are short: four units at a time, the last four overlapping the ones before,
  // beat a call.
  const std::size_t n = name.size();
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (kept[i] != name[i]) return false;
    }
    return true;
  }
  auto fourAt = [](const char16_t* at) {
    std::uint64_t units = 0;
    std::memcpy(&units, at, sizeof units);
    return units;
  };
  for (std::size_t i = 0; i + 4 < n; i += 4) {
    if (fourAt(kept.data() + i) != fourAt(name.data() + i)) return false;
  }
  return fourAt(kept.data() + n - 4) == fourAt(name.data() + n - 4);
}

template <typename Unit>
[[gnu::always_inline]] inline void OnePassReader<Unit>::KeepName(Slot& slot, std::size_t member) {
  if (!keepNames_ || slot.length == 0 || slot.length > kLongestKeptName) return;
  if constexpr (std::is_same_v<Unit, char>) {
    if (slot.form == Form::kSource) {
      KeepName(slot, member, std::string_view(slot.units, slot.length));
      return;
    }
  }
  KeepName(slot, member, TextOf(slot));
}

template <typename Unit>
template <typename Name>
inline void OnePassReader<Unit>::KeepName(Slot& slot, std::size_t member, Name name) {
  char16_t*& guess = lastNames_[member % kGuessedPlaces];
  if (guess != nullptr && SameUnits(guess, name)) {
    slot.kept = guess;
    slot.form = Form::kKept;
    return;
  }
  const std::size_t hash = NameHash(name);
  if (nameTable_.empty()) nameTable_.assign(64, nullptr);
  std::size_t mask = nameTable_.size() - 1;
  std::size_t at = (hash ^ (hash >> 7)) & mask;
  for (; nameTable_[at] != nullptr; at = (at + 1) & mask) {
    if (SameUnits(nameTable_[at], name)) {
      slot.kept = nameTable_[at];
      slot.form = Form::kKept;
      guess = slot.kept;
      return;
    }
  }
  if constexpr (std::is_same_v<Name, std::u16string_view>) {
    AddName(slot, name, hash, at);
  } else {
    char16_t units[kLongestKeptName];
    for (std::size_t i = 0; i < name.size(); ++i) units[i] = static_cast<unsigned char>(name[i]);
    AddName(slot, std::u16string_view(units, name.size()), hash, at);
  }
  if (slot.form == Form::kKept) guess = slot.kept;
}

// A name met for the first time, whose place in the table is free.
template <typename Unit>
void OnePassReader<Unit>::AddName(Slot& slot, std::u16string_view name, std::size_t hash,
                                  std::size_t at) {
  std::size_t mask = nameTable_.size() - 1;
  if (keptNames_ == kMostKeptNames) return;
  const std::size_t units = detail::BlockCursor::TextUnitsFor(name.size(), 1);
  if (nameRoomUnits_ < units) {
    void* block = detail::NewBlock(kNameBlockUnits * sizeof(char16_t));
    detail::ChainBlock(block, nameBlock_);
    nameBlock_ = block;
    nameRoom_ = static_cast<char16_t*>(block);
    nameRoomUnits_ = kNameBlockUnits;
  }
  // Grown at half full, before the new name takes its place.
  if (2 * (keptNames_ + 1) > nameTable_.size()) {
    std::vector<char16_t*> larger(2 * nameTable_.size(), nullptr);
    mask = larger.size() - 1;
    for (char16_t* text : nameTable_) {
      if (text == nullptr) continue;
      const std::size_t h = NameHash(detail::TextOf(text));
      std::size_t k = (h ^ (h >> 7)) & mask;
      while (larger[k] != nullptr) k = (k + 1) & mask;
      larger[k] = text;
    }
    nameTable_.swap(larger);
    at = (hash ^ (hash >> 7)) & mask;
    while (nameTable_[at] != nullptr) at = (at + 1) & mask;
  }
  detail::BlockCursor cursor(nameRoom_, 0, nameRoomUnits_ * sizeof(char16_t));
  std::memcpy(cursor.TextRoom(name.size()), name.data(), name.size() * sizeof(char16_t));
  char16_t* text = cursor.TakeText(name.size());
  const std::size_t taken = detail::kTextHeadUnits + (name.size() + detail::kTextHeadUnits - 1) /
                                                         detail::kTextHeadUnits *
                                                         detail::kTextHeadUnits;
  nameRoom_ += taken;
  nameRoomUnits_ -= taken;
  nameTable_[at] = text;
  ++keptNames_;
  slot.kept = text;
  slot.form = Form::kKept;
}

template <typename Unit>
void OnePassReader<Unit>::GiveNames(void*& rootBlock) noexcept {
  // Names exist only where members do, so the root has a block then.
  if (nameBlock_ == nullptr || rootBlock == nullptr) return;
  void* first = rootBlock;
  while (detail::PreviousBlock(first) != nullptr) first = detail::PreviousBlock(first);
  detail::ChainBlock(first, nameBlock_);
  nameBlock_ = nullptr;
}

template <typename Unit>
template <typename Child>
void OnePassReader<Unit>::DestroyChunk(const Chunk& chunk) noexcept {
  for (std::size_t i = 0; i < chunk.count; ++i) {
    delete reinterpret_cast<Child*>(chunk.first + i * sizeof(Child));
  }
}

template <typename Unit>
void OnePassReader<Unit>::AppendRun(const Unit* from, const Unit* to) {
  if constexpr (std::is_same_v<Unit, char16_t>) {
    scratch_.append(from, to);
  } else {
    // A run is cut at a quotation mark or a backslash, which no multi-byte sequence
    // holds and which ends any ill-formed one, so it reads as it would within the
    // whole text. It never takes more code units than bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(from);
    const auto n = static_cast<std::size_t>(to - from);
    const std::size_t start = scratch_.size();
    scratch_.resize(start + n);
    char16_t* out = scratch_.data() + start;
    for (std::size_t i = 0; i < n;) {
      if (bytes[i] < 0x80) {
        *out++ = bytes[i++];
      } else {
        i += detail::DecodeUtf8Sequence(bytes, n, i, out);
      }
    }
    scratch_.resize(static_cast<std::size_t>(out - scratch_.data()));
  }
}

template <typename Unit>
bool OnePassReader<Unit>::ReadString(Slot& slot) {
  // at_ is past the opening quotation mark.
  const Unit* start = at_;
  // A text without escapes (in UTF-8, ASCII without escapes) stays in the source until
  // its block; any other is resolved into scratch_ below.
  const Unit* stop;
  bool plain;
  if constexpr (std::is_same_v<Unit, char>) {
    stop = detail::FindQuoteBackslashOrNonAscii(at_, end_);
    plain = stop != end_ && *stop == '"';
    if (!plain && stop != end_) stop = detail::FindQuoteOrBackslash(stop, end_);
  } else {
    stop = detail::FindQuoteOrBackslash(at_, end_);
    plain = stop != end_ && *stop == u'"';
  }
  if (stop == end_) return false;
  slot.type = TJsonValueType::jvString;
  if (plain) {
    if (static_cast<std::size_t>(stop - start) > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    slot.units = start;
    slot.length = static_cast<std::uint32_t>(stop - start);
    slot.form = Form::kSource;
    at_ = stop + 1;
    return true;
  }
  // The text is resolved into scratch_, in UTF-16 units, which are never more than the
  // source's.
  const std::size_t offset = scratch_.size();
  for (;;) {
    AppendRun(start, stop);
    if (*stop == u'"') break;
    if (end_ - stop < 2) return false;
    const Unit c = stop[1];
    if (c == u'u') {
      if (end_ - stop < 6) return false;
      const int unit = detail::HexEscapeUnit(stop + 2);
      if (unit < 0) return false;
      scratch_ += static_cast<char16_t>(unit);
      stop += 4;
    } else if (detail::IsShortEscape(static_cast<char16_t>(c))) {
      scratch_ += detail::UnescapedUnit(static_cast<char16_t>(c));
    } else {
      return false;
    }
    start = stop + 2;
    stop = detail::FindQuoteOrBackslash(start, end_);
    if (stop == end_) return false;
  }
  if (scratch_.size() - offset > std::numeric_limits<std::uint32_t>::max()) return false;
  slot.offset = offset;
  slot.length = static_cast<std::uint32_t>(scratch_.size() - offset);
  slot.form = Form::kScratch;
  at_ = stop + 1;
  return true;
}

namespace {

// What may follow an item of an array or object: a separator, a closing bracket or a
// blank. None of them continues a number.
bool IsItemEnd(char16_t c) noexcept {
  return c == u',' || c == u']' || c == u'}' || c == u' ' || c == u'\n' || c == u'\r' || c == u'\t';
}

bool IsNumberUnit(char16_t c) noexcept {
  return (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'+' || c == u'e' || c == u'E';
}

}  // namespace

// The run of characters a number may hold, read as the lenient reader reads the same
// text between its delimiters; what may follow it is checked by the caller. The plain
// forms (detail::ReadPlainNumber) are read on the way, in the same steps.
template <typename Unit>
bool OnePassReader<Unit>::ReadNumber() {
  constexpr std::size_t kMostDigits = 15;
  static constexpr double kPowersOfTen[kMostDigits + 1] = {
      1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const Unit* const start = at_;
  const Unit* p = at_;
  const bool negative = *p == u'-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  const Unit* const whole = p;
  while (p < end_ && *p >= u'0' && *p <= u'9' &&
         p - whole <= static_cast<std::ptrdiff_t>(kMostDigits)) {
    digits = digits * 10 + static_cast<std::uint64_t>(*p - u'0');
    ++p;
  }
  std::size_t count = static_cast<std::size_t>(p - whole);
  std::size_t fraction = 0;
  bool point = false;
  if (count > 0 && p < end_ && *p == u'.') {
    point = true;
    const Unit* const first = ++p;
    while (p < end_ && *p >= u'0' && *p <= u'9' && count <= kMostDigits) {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - u'0');
      ++p;
      ++count;
    }
    fraction = static_cast<std::size_t>(p - first);
  }
  Slot slot{};
  slot.form = Form::kNone;
  if (count > 0 && count <= kMostDigits && (p == end_ || !IsNumberUnit(*p))) {
    at_ = p;
    if (point) {
      const double magnitude = static_cast<double>(digits) / kPowersOfTen[fraction];
      slot.type = TJsonValueType::jvNumber;
      slot.number = negative ? -magnitude : magnitude;
    } else {
      const auto magnitude = static_cast<std::int64_t>(digits);
      slot.type = TJsonValueType::jvInteger;
      slot.integer = negative ? -magnitude : magnitude;
    }
    slots_.push_back(slot);
    return true;
  }
  return ReadOtherNumber(start, p);
}

// Any other form goes through the conversions the lenient reader tries, in its order;
// p is where the plain form stopped.
template <typename Unit>
bool OnePassReader<Unit>::ReadOtherNumber(const Unit* start, const Unit* p) {
  while (p < end_ && IsNumberUnit(*p)) ++p;
  at_ = p;
  std::u16string widened;
  std::u16string_view token;
  if constexpr (std::is_same_v<Unit, char16_t>) {
    token = std::u16string_view(start, static_cast<std::size_t>(p - start));
  } else {
    // Number characters are ASCII, so widening each byte is what FromUtf8 gives.
    widened.assign(start, p);
    token = widened;
  }
  std::int64_t integer = 0;
  double number = 0.0;
  TJsonValueType type = detail::ReadPlainNumber(token, integer, number);
  if (type == TJsonValueType::jvNone) {
    if (detail::TryJsonToInteger(token, integer)) {
      type = TJsonValueType::jvInteger;
    } else if (TryJsonToFloat(token, number)) {
      type = TJsonValueType::jvNumber;
    } else {
      return false;
    }
  }
  Slot slot{};
  slot.form = Form::kNone;
  slot.type = type;
  if (type == TJsonValueType::jvInteger) {
    slot.integer = integer;
  } else {
    slot.number = number;
  }
  slots_.push_back(slot);
  return true;
}

// word is true, false or null: its first four units are compared as one word (of 64
// bits in UTF-16, 32 in UTF-8), and the rest one by one.
template <typename Unit>
bool OnePassReader<Unit>::ReadWord(std::string_view word, TJsonValueType type, bool value) {
  if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
  if constexpr (std::is_same_v<Unit, char16_t>) {
    const char16_t want[4] = {static_cast<char16_t>(word[0]), static_cast<char16_t>(word[1]),
                              static_cast<char16_t>(word[2]), static_cast<char16_t>(word[3])};
    if (std::memcmp(at_, want, sizeof want) != 0) return false;
  } else {
    std::uint32_t have = 0;
    std::uint32_t want = 0;
    std::memcpy(&have, at_, sizeof have);
    std::memcpy(&want, word.data(), sizeof want);
    if (have != want) return false;
  }
  for (std::size_t i = 4; i < word.size(); ++i) {
    if (at_[i] != word[i]) return false;
  }
  at_ += word.size();
  Slot slot{};
  slot.integer = value ? 1 : 0;
  slot.type = type;
  slot.form = Form::kNone;
  slots_.push_back(slot);
  return true;
}

// depth is that of the array or object the value stands in, 0 for the root.
template <typename Unit>
bool OnePassReader<Unit>::ReadValue(int depth) {
  switch (*at_) {
    case u'"': {
      ++at_;
      Slot slot{};
      if (!ReadString(slot)) return false;
      slots_.push_back(slot);
      return true;
    }
    case u'[':
      // Past the nesting limit the lenient reader raises its error.
      return depth < kMaxNestingDepth && ReadContainer(false, depth + 1);
    case u'{':
      return depth < kMaxNestingDepth && ReadContainer(true, depth + 1);
    case u't':
      return ReadWord("true", TJsonValueType::jvBoolean, true);
    case u'f':
      return ReadWord("false", TJsonValueType::jvBoolean, false);
    case u'n':
      return ReadWord("null", TJsonValueType::jvNull, false);
    default:
      if (*at_ == u'-' || (*at_ >= u'0' && *at_ <= u'9')) return ReadNumber();
      return false;
  }
}

template <typename Unit>
bool OnePassReader<Unit>::ReadContainer(bool object, int depth) {
  const char16_t closing = object ? u'}' : u']';
  ++at_;
  SkipBlanks();
  if (at_ == end_) return false;
  if (*at_ == closing) {
    // Nothing to wait for: the container is made in its parent's block as it is.
    ++at_;
    Slot slot{};
    slot.type = object ? TJsonValueType::jvObject : TJsonValueType::jvArray;
    slot.form = Form::kEmpty;
    slots_.push_back(slot);
    return true;
  }
  frames_.push_back(
      {slots_.size(), pending_.size(), chunks_.size(), scratch_.size(), 0, nullptr, object, true});
  const std::size_t frame = frames_.size() - 1;
  for (std::size_t member = 0;; ++member) {
    if (object) {
      if (*at_ != u'"') return false;
      ++at_;
      Slot name{};
      if (!ReadString(name)) return false;
      if (keepNames_) KeepName(name, member);
      slots_.push_back(name);
      SkipBlanks();
      if (at_ == end_ || *at_ != u':') return false;
      ++at_;
      SkipBlanks();
      if (at_ == end_) return false;
    }
    // Numbers and arrays and objects, the items of the largest replies, are read here
    // without the call through ReadValue that every other value takes, and an empty
    // array or object without a frame of its own.
    const Unit first = *at_;
    if (first >= u'0' && first <= u'9' && end_ - at_ >= 2 && IsItemEnd(at_[1])) {
      // One digit and the end of the item: what ReadNumber gives, without its call.
      Slot slot{};
      slot.integer = first - u'0';
      slot.type = TJsonValueType::jvInteger;
      slot.form = Form::kNone;
      slots_.push_back(slot);
      ++at_;
    } else if ((first >= u'0' && first <= u'9') || first == u'-') {
      if (!ReadNumber()) return false;
    } else if (first == u'[' || first == u'{') {
      // Past the nesting limit the lenient reader raises its error.
      if (depth >= kMaxNestingDepth) return false;
      if (end_ - at_ >= 2 && at_[1] == (first == u'[' ? u']' : u'}')) {
        at_ += 2;
        Slot slot{};
        slot.type = first == u'{' ? TJsonValueType::jvObject : TJsonValueType::jvArray;
        slot.form = Form::kEmpty;
        slots_.push_back(slot);
      } else if (!ReadContainer(first == u'{', depth + 1)) {
        return false;
      }
    } else if (!ReadValue(depth)) {
      return false;
    }
    if (slots_.size() - frames_[frame].firstSlot >= kChunkSlots) Flush(frames_[frame]);
    SkipBlanks();
    if (at_ == end_) return false;
    if (*at_ == u',') {
      ++at_;
      SkipBlanks();
      if (at_ == end_) return false;
      continue;
    }
    if (*at_ != closing) return false;
    ++at_;
    Close();
    return true;
  }
}

template <typename Unit>
void OnePassReader<Unit>::FillValue(TJsonValue& value, const Slot& slot,
                                    detail::BlockCursor& cursor, char*& containerRoom,
                                    std::size_t& pending) {
  value.FValueType = slot.type;
  switch (slot.type) {
    case TJsonValueType::jvString:
      value.FStringValue = PutText(slot, cursor);
      value.FTextInBlock = true;
      break;
    case TJsonValueType::jvInteger:
      value.FIntegerValue = slot.integer;
      break;
    case TJsonValueType::jvNumber:
      value.FNumberValue = slot.number;
      break;
    case TJsonValueType::jvBoolean:
      value.FBooleanValue = slot.integer != 0;
      break;
    // An empty one is left unmade: the value's AsArray or AsObject makes it when it is
    // asked for, so that a reply of millions of [] costs no container for each.
    case TJsonValueType::jvArray: {
      if (slot.form == Form::kEmpty) {
        value.FArrayValue = nullptr;
        break;
      }
      auto* array = ::new (containerRoom) TJsonArray(&value, TJsonBase::ReaderMade{});
      array->FInBlock = true;
      containerRoom += detail::kContainerBytes;
      MoveContent(pending_[pending++], *array);
      value.FArrayValue = array;
      break;
    }
    case TJsonValueType::jvObject: {
      if (slot.form == Form::kEmpty) {
        value.FObjectValue = nullptr;
        break;
      }
      auto* object = ::new (containerRoom) TJsonObject(&value, TJsonBase::ReaderMade{});
      object->FInBlock = true;
      containerRoom += detail::kContainerBytes;
      MoveContent(pending_[pending++], *object);
      value.FObjectValue = object;
      break;
    }
    default:
      break;
  }
}

// Moves waiting children into the container that keeps them, which is empty, and
// makes it their owner.
template <typename Unit>
void OnePassReader<Unit>::MoveContent(Pending& from, TJsonArray& to) noexcept {
  to.FList.swap(from.items);
  to.FBlock = std::exchange(from.block, nullptr);
  to.FPlain = from.plain;
  for (auto& child : to.FList) child->FOwner = &to;
}

template <typename Unit>
void OnePassReader<Unit>::MoveContent(Pending& from, TJsonObject& to) noexcept {
  to.FList.swap(from.pairs);
  to.FBlock = std::exchange(from.block, nullptr);
  to.FPlain = from.plain;
  for (auto& child : to.FList) child->FOwner = &to;
}

// Makes the children of the frame's waiting slots in a new block, chained to the
// frame's earlier ones; the arrays and objects among them take their places behind the
// children, and the texts behind those.
template <typename Unit>
template <typename Child>
void OnePassReader<Unit>::MakeChildren(Frame& frame) {
  constexpr std::size_t kSlotsPerChild = std::is_same_v<Child, TJsonPair> ? 2 : 1;
  const std::size_t count = (slots_.size() - frame.firstSlot) / kSlotsPerChild;
  // Arrays and objects that hold something: the empty ones are left unmade, take no
  // room and own nothing, so that a container of them stays plain.
  std::size_t containers = 0;
  std::size_t textUnits = 0;
  for (std::size_t k = frame.firstSlot; k < slots_.size(); ++k) {
    const Slot& slot = slots_[k];
    if (slot.type == TJsonValueType::jvString) {
      if (slot.length > 0 && slot.form != Form::kKept) {
        textUnits += detail::BlockCursor::TextUnitsFor(slot.length, 1);
      }
    } else if (slot.type == TJsonValueType::jvArray || slot.type == TJsonValueType::jvObject) {
      if (slot.form != Form::kEmpty) ++containers;
    }
  }
  const std::size_t childBytes = count * sizeof(Child);
  const std::size_t nodeBytes = childBytes + containers * detail::kContainerBytes;
  const std::size_t bytes = nodeBytes + textUnits * sizeof(char16_t);
  MakeRoom(chunks_, 1);
  void* block = detail::NewBlock(bytes);
  // Nothing below allocates.
  detail::ChainBlock(block, frame.lastBlock);
  frame.lastBlock = block;
  detail::BlockCursor cursor(block, nodeBytes, bytes);
  char* const children = static_cast<char*>(cursor.NodeRoom(childBytes));
  char* containerRoom = static_cast<char*>(block) + childBytes;
  std::size_t pending = frame.firstPending;
  const Slot* slot = slots_.data() + frame.firstSlot;
  // Once for all the nodes made here, as each node's own constructor would.
  detail::RefreshDecimalSeparatorSnapshot();
  for (std::size_t i = 0; i < count; ++i) {
    // The owner is set once the container that keeps the children is known.
    Child* child = ::new (children + i * sizeof(Child)) Child(nullptr, TJsonBase::ReaderMade{});
    child->FInBlock = true;
    if constexpr (kSlotsPerChild == 2) {
      child->FName = PutText(*slot, cursor);
      child->FTextInBlock = true;
      ++slot;
      FillValue(child->FValue, *slot, cursor, containerRoom, pending);
    } else {
      FillValue(*child, *slot, cursor, containerRoom, pending);
    }
    ++slot;
  }
  chunks_.push_back({children, count});
  frame.children += count;
  frame.plain = frame.plain && containers == 0;
  slots_.resize(frame.firstSlot);
  scratch_.resize(frame.scratchStart);
  // Emptied by the moves.
  pending_.resize(frame.firstPending);
}

template <typename Unit>
void OnePassReader<Unit>::Flush(Frame& frame) {
  if (frame.object) {
    MakeChildren<TJsonPair>(frame);
  } else {
    MakeChildren<TJsonValue>(frame);
  }
}

// The innermost frame is complete: its children wait on pending_ for the parent's
// block (or the target), and the frame ends.
template <typename Unit>
void OnePassReader<Unit>::Close() {
  Frame& frame = frames_.back();
  if (slots_.size() > frame.firstSlot) Flush(frame);
  MakeRoom(pending_, 1);
  Pending waiting;
  auto fill = [&](auto& list) __attribute__((always_inline)) {
    list.reserve(frame.children);
    using Child = typename std::remove_reference_t<decltype(list)>::value_type::element_type;
    for (std::size_t k = frame.firstChunk; k < chunks_.size(); ++k) {
      for (std::size_t i = 0; i < chunks_[k].count; ++i) {
        list.emplace_back(reinterpret_cast<Child*>(chunks_[k].first + i * sizeof(Child)));
      }
    }
  };
  if (frame.object) {
    fill(waiting.pairs);
  } else {
    fill(waiting.items);
  }
  // Nothing below fails: the blocks change hands once.
  waiting.block = frame.lastBlock;
  waiting.plain = frame.children > 0 && frame.plain;
  pending_.push_back(std::move(waiting));
  chunks_.resize(frame.firstChunk);
  const bool object = frame.object;
  frames_.pop_back();
  Slot slot{};
  slot.type = object ? TJsonValueType::jvObject : TJsonValueType::jvArray;
  slot.form = Form::kNone;
  slots_.push_back(slot);
}

template <typename Unit>
bool OnePassReader<Unit>::ReadRoot() {
  SkipBlanks();
  if (at_ == end_ || !ReadValue(0)) return false;
  SkipBlanks();
  return at_ == end_;
}

template <typename Unit>
bool OnePassReader<Unit>::ReadInto(TJsonValue& target) {
  if (!ReadRoot()) return false;
  const Slot& slot = slots_.back();
  switch (slot.type) {
    case TJsonValueType::jvString: {
      // The text is copied before the target lets go of anything the source may show.
      char16_t* text = detail::NewTextRoom(slot.length);
      if (text != nullptr) {
        CopyUnits(slot, detail::TextUnits(text));
        detail::SetTextLength(text, slot.length);
      }
      target.Clear();
      target.FValueType = TJsonValueType::jvString;
      target.FStringValue = text;
      target.FTextInBlock = false;
      return true;
    }
    case TJsonValueType::jvArray: {
      auto array = std::make_unique<TJsonArray>(&target);
      if (slot.form != Form::kEmpty) {
        GiveNames(pending_.back().block);
        MoveContent(pending_.back(), *array);
      }
      target.Clear();
      target.FValueType = slot.type;
      target.FArrayValue = array.release();
      return true;
    }
    case TJsonValueType::jvObject: {
      auto object = std::make_unique<TJsonObject>(&target);
      if (slot.form != Form::kEmpty) {
        GiveNames(pending_.back().block);
        MoveContent(pending_.back(), *object);
      }
      target.Clear();
      target.FValueType = slot.type;
      target.FObjectValue = object.release();
      return true;
    }
    default:
      target.Clear();
      target.FValueType = slot.type;
      target.FIntegerValue = slot.integer;
      if (slot.type == TJsonValueType::jvBoolean) target.FBooleanValue = slot.integer != 0;
      return true;
  }
}

template <typename Unit>
template <typename Container>
bool OnePassReader<Unit>::ReadInto(Container& target) {
  constexpr bool kObject = std::is_same_v<Container, TJsonObject>;
  SkipBlanks();
  if (at_ == end_ || *at_ != (kObject ? u'{' : u'[')) return false;
  if (!ReadRoot()) return false;
  target.Clear();
  if (slots_.back().form != Form::kEmpty) {
    GiveNames(pending_.back().block);
    MoveContent(pending_.back(), target);
  }
  return true;
}

bool ReadStandardJson(TJsonValue& target, std::u16string_view text) {
  OnePassReader<char16_t> reader(text);
  return reader.ReadInto(target);
}

bool ReadStandardJson(TJsonArray& target, std::u16string_view text) {
  OnePassReader<char16_t> reader(text);
  return reader.ReadInto(target);
}

bool ReadStandardJson(TJsonObject& target, std::u16string_view text) {
  OnePassReader<char16_t> reader(text);
  return reader.ReadInto(target);
}

bool ReadStandardJson(TJsonValue& target, std::string_view utf8) {
  OnePassReader<char> reader(utf8);
  return reader.ReadInto(target);
}

bool ReadStandardJson(TJsonArray& target, std::string_view utf8) {
  OnePassReader<char> reader(utf8);
  return reader.ReadInto(target);
}

bool ReadStandardJson(TJsonObject& target, std::string_view utf8) {
  OnePassReader<char> reader(utf8);
  return reader.ReadInto(target);
}

}  // namespace varnok::json
