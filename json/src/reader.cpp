// Reading JSON text into a tree. Every node reads its own piece of text, top down: it
// trims it, decides the kind from the first and last characters and trial
// conversions, and cuts the inside of an array or object at its top-level commas (a
// member at its top-level colon) into item texts, one child each.
//
// Cutting follows one skip rule: a quoted run ends at its closing quotation mark, a
// bracket or brace at its own closing character, whatever else stands between. Where a
// skip ends depends only on where it starts, so SkipTable walks a text once and records
// every skip in text order; CutItems, the one place that cuts a text into items, then
// jumps over nested items instead of scanning them again at every level. Item texts
// are views into the caller's text; only an error message copies one.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "internal.h"
#include "varnok/json.h"
#include "varnok/utf.h"

namespace varnok::json {
namespace {

using detail::Trim;

bool Encloses(std::u16string_view t, char16_t first, char16_t last) noexcept {
  return t.size() >= 2 && t.front() == first && t.back() == last;
}

constexpr std::size_t kNotClosed = std::u16string_view::npos;

// The quotation mark that closes a quoted run whose body starts at from, or end when the
// text ends first: a backslash lets the next character pass.
const char16_t* ClosingQuote(const char16_t* from, const char16_t* end) noexcept {
  for (;;) {
    from = detail::FindQuoteOrBackslash(from, end);
    if (from >= end) return end;
    if (*from == u'"') return from;
    from += 2;
  }
}

// Every skip of a text, in the order the walk meets their openers: where the opener
// stands, where its closing character stands (kNotClosed when the text ends first), the
// index of the first entry after it, past those nested in it, and, for a bracket or
// brace, the commas directly inside it (a quoted run has kNotClosed there). Positions
// take 32 bits while the text allows it.
class SkipTable {
 public:
  explicit SkipTable(std::u16string_view text) {
    if (text.size() < kNarrowLimit) {
      Walk(text, narrow_);
    } else {
      Walk(text, wide_);
    }
  }

  struct Skip {
    std::size_t opener;
    std::size_t end;
    std::size_t next;
    std::size_t commas;  // kNotClosed for a quoted run

    bool quoted() const noexcept { return commas == kNotClosed; }
  };

  std::size_t size() const noexcept { return wide_.empty() ? narrow_.size() : wide_.size(); }

  Skip operator[](std::size_t index) const noexcept {
    if (!wide_.empty()) return Widen(wide_[index]);
    return Widen(narrow_[index]);
  }

 private:
  // Below this length every position fits 32 bits, with kNotClosed left over.
  static constexpr std::size_t kNarrowLimit = std::numeric_limits<std::uint32_t>::max();

  template <typename Position>
  struct Entry {
    Position opener;
    Position end;
    Position next;
    Position commas;
  };

  template <typename Position>
  static Skip Widen(const Entry<Position>& entry) noexcept {
    constexpr auto kOpen = static_cast<Position>(kNotClosed);
    return {entry.opener, entry.end == kOpen ? kNotClosed : entry.end, entry.next,
            entry.commas == kOpen ? kNotClosed : entry.commas};
  }

  // The skip rule itself: inside a quoted run a backslash lets the next character pass
  // and only the quotation mark closes; inside a bracket or brace an opener starts a
  // nested skip and only its own closing character ends it.
  template <typename Position>
  static void Walk(std::u16string_view text, std::vector<Entry<Position>>& skips) {
    constexpr auto kOpen = static_cast<Position>(kNotClosed);
    // Room for a skip every eight code units, more than a reply of products has, so that
    // the table is seldom copied as it grows; pages of it that stay unused are never
    // touched.
    skips.reserve(text.size() / 8 + 1);
    const char16_t* const s = text.data();
    const char16_t* const end = s + text.size();
    struct Open {
      std::size_t index;
      char16_t closing;
    };
    std::vector<Open> open;
    char16_t closing = 0;  // of the innermost open bracket or brace
    const char16_t* at = s;
    while (at < end) {
      const char16_t c = *at;
      if (c == u'"') {
        const std::size_t index = skips.size();
        skips.push_back(
            {static_cast<Position>(at - s), kOpen, static_cast<Position>(index + 1), kOpen});
        const char16_t* quote = ClosingQuote(at + 1, end);
        if (quote == end) break;
        skips[index].end = static_cast<Position>(quote - s);
        at = quote + 1;
        continue;
      }
      if (c == u'[' || c == u'{') {
        open.push_back({skips.size(), closing});
        skips.push_back({static_cast<Position>(at - s), kOpen, kOpen, 0});
        closing = c == u'[' ? u']' : u'}';
      } else if (c == closing && !open.empty()) {
        Entry<Position>& skip = skips[open.back().index];
        skip.end = static_cast<Position>(at - s);
        skip.next = static_cast<Position>(skips.size());
        closing = open.back().closing;
        open.pop_back();
      } else if (c == u',' && !open.empty()) {
        ++skips[open.back().index].commas;
      }
      ++at;
    }
    // Skips the text ends inside run to its end, and so does everything nested in them.
    for (const Open& left : open) skips[left.index].next = static_cast<Position>(skips.size());
  }

  std::vector<Entry<std::uint32_t>> narrow_;
  std::vector<Entry<std::size_t>> wide_;
};

// Cuts piece, a part of the text the table was made from, at its top-level delimiters
// and calls visit with each item, trimmed, and the index of the first table entry at or
// after the item's start. skip is that index for the piece itself. A delimiter always
// ends an item, even an empty one; what follows the last delimiter is an item only when
// something is left of it. A skip that is not closed within the piece takes the rest of
// it.
//
// Every piece starts where the walk of the whole text stood outside any quoted run, so
// the openers the cut meets at its top level are the table's entries in order, and the
// cut steps from one to the next without searching.
template <typename Visit>
void CutItems(std::u16string_view text, const SkipTable& skips, std::u16string_view piece,
              std::size_t skip, char16_t delimiter, Visit&& visit) {
  const std::size_t base = static_cast<std::size_t>(piece.data() - text.data());
  const std::size_t n = piece.size();
  const char16_t* s = piece.data();
  std::size_t itemStart = 0;
  std::size_t itemSkip = skip;
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = s[i];
    if (c == delimiter) {
      visit(Trim(piece.substr(itemStart, i - itemStart)), itemSkip);
      itemStart = ++i;
      itemSkip = skip;
    } else if (c == u'"' || c == u'[' || c == u'{') {
      const SkipTable::Skip found = skips[skip];
      skip = found.next;
      i = (found.end == kNotClosed || found.end - base >= n) ? n : found.end - base + 1;
    } else {
      ++i;
    }
  }
  const std::u16string_view last = Trim(piece.substr(itemStart));
  if (!last.empty()) visit(last, itemSkip);
}

// Resolves the escapes of a string body into out, which has room for as many code units
// as the body has (the result is never longer), and returns the end of what it wrote.
char16_t* DecodeInto(char16_t* out, std::u16string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Names and values are short: one plain loop that copies up to the next backslash
    // beats finding it first and calling a copy.
    for (char16_t c = s[i]; c != u'\\'; c = s[i]) {
      *out++ = c;
      if (++i == n) return out;
    }
    // A backslash that ends the body is dropped.
    if (i + 1 == n) break;
    const char16_t c = s[i + 1];
    i += 2;
    if (c != u'u') {
      // The quotation mark, the solidus, the backslash and any other character but the
      // five control letters stand for themselves.
      *out++ = detail::UnescapedUnit(c);
      continue;
    }
    // Four hexadecimal digits, fewer at the very end of the body but at least one.
    const std::size_t count = std::min<std::size_t>(4, n - i);
    const std::u16string_view digits = s.substr(i, count);
    bool valid = count > 0;
    unsigned code = 0;
    for (char16_t d : digits) {
      const int digit = detail::HexDigitValue(d);
      if (digit < 0) {
        valid = false;
        break;
      }
      code = code * 16 + static_cast<unsigned>(digit);
    }
    if (!valid) {
      std::u16string message = u"Invalid unicode \\u";
      message += digits;
      throw JsonError(std::move(message));
    }
    *out++ = static_cast<char16_t>(code);
    i += count;
  }
  return out;
}

}  // namespace

// Parses into the real nodes as it goes, so that whatever was read before an error
// stays in the tree as it was read.
class JsonReader {
 public:
  explicit JsonReader(std::u16string_view text) : text_(text), skips_(text) {}

  // skip is the index of the first skip at or after the start of item; block is the
  // cursor of the block of the container the node lives in, or none.
  void ParseValue(TJsonValue& value, std::u16string_view item, std::size_t skip, int depth,
                  detail::BlockCursor* block);
  void ParseArray(TJsonArray& array, std::u16string_view item, std::size_t skip, int depth);
  void ParseObject(TJsonObject& object, std::u16string_view item, std::size_t skip, int depth);
  void ParsePair(TJsonPair& pair, std::u16string_view item, std::size_t skip, int depth,
                 detail::BlockCursor* block);

 private:
  // A container's text, trimmed, once its brackets and depth are checked.
  template <typename Node>
  std::u16string_view Inside(const Node& node, std::u16string_view item, char16_t first,
                             char16_t last, int depth) const;
  struct Room {
    std::size_t items = 0;
    std::size_t containers = 0;  // items that are arrays or objects themselves
    std::size_t textUnits = 0;
  };
  Room RoomFor(std::u16string_view t, std::size_t skip, std::size_t textsPerItem) const;
  // Places the children of a container, counted beforehand with the arrays and objects
  // they hold and the room their texts may take, in one block that the container owns.
  template <typename Node, typename Container>
  detail::BlockCursor PlaceChildren(Container& container, const Room& room);
  // A new node in the block, or on its own when the block has no room left.
  template <typename Node, typename... Arguments>
  static Node* Make(detail::BlockCursor* block, Arguments&&... arguments);
  // Reads the children of a container; readChild says whether the child it read owns
  // nothing outside the block.
  template <typename Child, typename Container, typename ReadChild>
  void ReadChildren(Container& container, std::u16string_view t, std::size_t skip,
                    std::size_t textsPerItem, ReadChild&& readChild);
  // A text decoded into the block of its node's container, or into one of its own.
  struct Text {
    char16_t* text = nullptr;
    bool inBlock = false;
  };
  Text DecodeText(std::u16string_view body, detail::BlockCursor* block);
  // A value that holds nothing outside its container's block.
  static bool OwnsNothing(const TJsonValue& value) noexcept;

  std::u16string_view text_;
  SkipTable skips_;
};

bool JsonReader::OwnsNothing(const TJsonValue& value) noexcept {
  switch (value.FValueType) {
    case TJsonValueType::jvObject:
    case TJsonValueType::jvArray:
      return false;
    case TJsonValueType::jvString:
      return value.FStringValue == nullptr || value.FTextInBlock;
    default:
      return true;
  }
}

JsonReader::Text JsonReader::DecodeText(std::u16string_view body, detail::BlockCursor* block) {
  if (block != nullptr) {
    if (char16_t* units = block->TextRoom(body.size())) {
      return {block->TakeText(static_cast<std::size_t>(DecodeInto(units, body) - units)), true};
    }
  }
  char16_t* text = detail::NewTextRoom(body.size());
  if (text == nullptr) return {};
  std::size_t length = 0;
  try {
    char16_t* units = detail::TextUnits(text);
    length = static_cast<std::size_t>(DecodeInto(units, body) - units);
  } catch (...) {
    detail::FreeText(text);
    throw;
  }
  if (length == 0) {
    detail::FreeText(text);
    return {};
  }
  detail::SetTextLength(text, length);
  return {text, false};
}

void JsonReader::ParseValue(TJsonValue& value, std::u16string_view item, std::size_t skip,
                            int depth, detail::BlockCursor* block) {
  const std::u16string_view t = Trim(item);
  value.Clear();
  // The kind decision of AnalyzeJsonValueType, keeping the number it reads on the way.
  TJsonValueType type = TJsonValueType::jvNone;
  std::int64_t integer = 0;
  double number = 0.0;
  if (Encloses(t, u'{', u'}')) {
    type = TJsonValueType::jvObject;
  } else if (Encloses(t, u'[', u']')) {
    type = TJsonValueType::jvArray;
  } else if (Encloses(t, u'"', u'"')) {
    type = TJsonValueType::jvString;
  } else if (t.size() == 4 && TJsonBase::IsJsonNull(t)) {
    type = TJsonValueType::jvNull;
  } else if ((t.size() == 4 || t.size() == 5) && TJsonBase::IsJsonBoolean(t)) {
    type = TJsonValueType::jvBoolean;
  } else {
    type = detail::ReadPlainNumber(t, integer, number);
    if (type != TJsonValueType::jvNone) {
      // Read at once.
    } else if (detail::TryJsonToInteger(t, integer)) {
      type = TJsonValueType::jvInteger;
    } else if (TryJsonToFloat(t, number)) {
      type = TJsonValueType::jvNumber;
    }
  }
  switch (type) {
    case TJsonValueType::jvNone:
      value.RaiseParseError(t);
    case TJsonValueType::jvNull:
      value.FValueType = type;
      break;
    case TJsonValueType::jvString:
      // A body that fails to decode leaves an empty string.
      value.FValueType = type;
      value.FStringValue = nullptr;
      {
        const Text text = DecodeText(t.substr(1, t.size() - 2), block);
        value.FStringValue = text.text;
        value.FTextInBlock = text.inBlock;
      }
      break;
    case TJsonValueType::jvInteger:
      value.FValueType = type;
      value.FIntegerValue = integer;
      break;
    case TJsonValueType::jvNumber:
      value.FValueType = type;
      value.FNumberValue = number;
      break;
    case TJsonValueType::jvBoolean:
      value.FValueType = type;
      value.FBooleanValue = (t[0] | 0x20) == u't';
      break;
    case TJsonValueType::jvObject: {
      auto* object = Make<TJsonObject>(block, &value);
      value.FObjectValue = object;
      value.FValueType = type;
      ParseObject(*object, t, skip, depth + 1);
      break;
    }
    case TJsonValueType::jvArray: {
      auto* array = Make<TJsonArray>(block, &value);
      value.FArrayValue = array;
      value.FValueType = type;
      ParseArray(*array, t, skip, depth + 1);
      break;
    }
  }
}

template <typename Node>
std::u16string_view JsonReader::Inside(const Node& node, std::u16string_view item, char16_t first,
                                       char16_t last, int depth) const {
  const std::u16string_view t = Trim(item);
  // Past the nesting limit a container is refused like one without its brackets.
  if (!Encloses(t, first, last) || depth > kMaxNestingDepth) node.RaiseParseError(t);
  return t;
}

template <typename Node, typename Container>
detail::BlockCursor JsonReader::PlaceChildren(Container& container, const Room& room) {
  container.FList.reserve(room.items);
  const std::size_t nodeBytes =
      room.items * sizeof(Node) + room.containers * detail::kContainerBytes;
  const std::size_t bytes = nodeBytes + room.textUnits * sizeof(char16_t);
  container.FBlock = detail::NewBlock(bytes);
  return detail::BlockCursor(container.FBlock, nodeBytes, bytes);
}

template <typename Node, typename... Arguments>
Node* JsonReader::Make(detail::BlockCursor* block, Arguments&&... arguments) {
  if (block != nullptr) {
    if (void* place = block->NodeRoom(sizeof(Node))) {
      Node* node = ::new (place) Node(std::forward<Arguments>(arguments)...);
      node->FInBlock = true;
      return node;
    }
  }
  return new Node(std::forward<Arguments>(arguments)...);
}

// How many children a container's text holds, at most, and how many code units their
// texts take in a block, at most. The table has counted the commas directly inside each
// bracket; when the container's text is exactly what its bracket encloses, that count
// serves. Otherwise the inside is cut once to count.
JsonReader::Room JsonReader::RoomFor(std::u16string_view t, std::size_t skip,
                                     std::size_t textsPerItem) const {
  const std::u16string_view inside = Trim(t.substr(1, t.size() - 2));
  Room room;
  if (inside.empty()) return room;
  const SkipTable::Skip bracket = skips_[skip];
  const auto last = static_cast<std::size_t>(t.data() - text_.data()) + t.size() - 1;
  if (bracket.end == last) {
    room.items = bracket.commas + 1;
    // The arrays, objects and quoted runs directly inside are the entries met stepping
    // from skip to skip within the bracket. Every text of a member or item that is one
    // value lies within a quoted run; a text that does not fit (the text between two runs
    // of a broken name) is made on its own.
    for (std::size_t k = skip + 1; k < skips_.size() && skips_[k].opener < last;
         k = skips_[k].next) {
      const SkipTable::Skip inner = skips_[k];
      if (inner.quoted()) {
        room.textUnits += detail::BlockCursor::TextUnitsFor(inner.end - inner.opener - 1, 1);
      } else {
        ++room.containers;
      }
    }
    return room;
  }
  CutItems(text_, skips_, inside, skip + 1, u',', [&](std::u16string_view item, std::size_t) {
    ++room.items;
    // A member's value may be one too.
    room.containers += textsPerItem == 2 || (!item.empty() && (item[0] == u'[' || item[0] == u'{'));
    if (textsPerItem == 2 || (!item.empty() && item[0] == u'"')) {
      room.textUnits += detail::BlockCursor::TextUnitsFor(item.size(), textsPerItem);
    }
  });
  return room;
}

// Reads the children of a container from its text t: each is made in the block and
// appended before readChild reads it, so that an error leaves the earlier ones in place.
template <typename Child, typename Container, typename ReadChild>
void JsonReader::ReadChildren(Container& container, std::u16string_view t, std::size_t skip,
                              std::size_t textsPerItem, ReadChild&& readChild) {
  const Room room = RoomFor(t, skip, textsPerItem);
  if (room.items == 0) return;
  detail::BlockCursor block = PlaceChildren<Child>(container, room);
  bool plain = true;
  // The container's bracket is entry skip; what it holds starts at the next one.
  CutItems(text_, skips_, Trim(t.substr(1, t.size() - 2)), skip + 1, u',',
           [&](std::u16string_view text, std::size_t at) {
             Child* child = Make<Child>(&block, &container);
             container.FList.emplace_back(child);
             plain = readChild(*child, text, at, &block) && plain && child->FInBlock;
           });
  container.FPlain = plain;
}

void JsonReader::ParseArray(TJsonArray& array, std::u16string_view item, std::size_t skip,
                            int depth) {
  array.Clear();
  const std::u16string_view t = Inside(array, item, u'[', u']', depth);
  ReadChildren<TJsonValue>(
      array, t, skip, 1,
      [&](TJsonValue& value, std::u16string_view text, std::size_t at, detail::BlockCursor* block) {
        ParseValue(value, text, at, depth, block);
        return OwnsNothing(value);
      });
}

// A member's name and its value, if it is a text, both lie within the member's text.
void JsonReader::ParseObject(TJsonObject& object, std::u16string_view item, std::size_t skip,
                             int depth) {
  object.Clear();
  const std::u16string_view t = Inside(object, item, u'{', u'}', depth);
  ReadChildren<TJsonPair>(
      object, t, skip, 2,
      [&](TJsonPair& pair, std::u16string_view text, std::size_t at, detail::BlockCursor* block) {
        ParsePair(pair, text, at, depth, block);
        return (pair.FName == nullptr || pair.FTextInBlock) && OwnsNothing(pair.FValue);
      });
}

void JsonReader::ParsePair(TJsonPair& pair, std::u16string_view item, std::size_t skip, int depth,
                           detail::BlockCursor* block) {
  const std::u16string_view t = Trim(item);
  std::u16string_view parts[2];
  std::size_t valueSkip = 0;
  int count = 0;
  CutItems(text_, skips_, t, skip, u':', [&](std::u16string_view part, std::size_t at) {
    if (count < 2) parts[count] = part;
    if (count == 1) valueSkip = at;
    ++count;
  });
  if (count != 2) pair.RaiseParseError(t);
  const std::u16string_view name = parts[0];
  if (!Encloses(name, u'"', u'"')) pair.RaiseParseError(name);
  // The name is in place before the value is read, so errors inside it carry it.
  // A name that fails to decode leaves the old one.
  const Text decoded = DecodeText(name.substr(1, name.size() - 2), block);
  pair.ReleaseText(pair.FName);
  pair.FName = decoded.text;
  pair.FTextInBlock = decoded.inBlock;
  ParseValue(pair.FValue, parts[1], valueSkip, depth, block);
}

// ---- Parse of the four node classes ---------------------------------------------------

// Standard JSON is read in one pass; any other text, or an error, by the lenient reader
// from the start.
void TJsonValue::Parse(std::u16string_view jsonString) {
  if (ReadStandardJson(*this, jsonString)) return;
  JsonReader reader(jsonString);
  reader.ParseValue(*this, jsonString, 0, 0, nullptr);
}

void TJsonArray::Parse(std::u16string_view jsonString) {
  if (ReadStandardJson(*this, jsonString)) return;
  JsonReader reader(jsonString);
  reader.ParseArray(*this, jsonString, 0, 1);
}

void TJsonObject::Parse(std::u16string_view jsonString) {
  if (ReadStandardJson(*this, jsonString)) return;
  JsonReader reader(jsonString);
  reader.ParseObject(*this, jsonString, 0, 1);
}

void TJsonBase::ParseUtf8(std::string_view utf8) {
  // The classes are final: their type identifies them without a search of the
  // hierarchy.
  const std::type_info& type = typeid(*this);
  if (type == typeid(TJsonValue)) {
    if (ReadStandardJson(static_cast<TJsonValue&>(*this), utf8)) return;
  } else if (type == typeid(TJsonArray)) {
    if (ReadStandardJson(static_cast<TJsonArray&>(*this), utf8)) return;
  } else if (type == typeid(TJsonObject)) {
    if (ReadStandardJson(static_cast<TJsonObject&>(*this), utf8)) return;
  }
  Parse(FromUtf8(utf8));
}

void TJsonPair::Parse(std::u16string_view jsonString) {
  JsonReader reader(jsonString);
  reader.ParsePair(*this, jsonString, 0, 0, nullptr);
}

// ---- Text helpers -----------------------------------------------------------------------

std::u16string TJsonBase::Decode(std::u16string_view s) {
  std::u16string out(s.size(), u'\0');
  out.resize(static_cast<std::size_t>(DecodeInto(out.data(), s) - out.data()));
  return out;
}

void TJsonBase::Split(std::u16string_view s, char16_t delimiter,
                      std::vector<std::u16string>& strings) {
  const SkipTable skips(s);
  CutItems(s, skips, s, 0, delimiter,
           [&](std::u16string_view item, std::size_t) { strings.emplace_back(item); });
}

bool TJsonBase::IsJsonObject(std::u16string_view s) noexcept {
  return Encloses(Trim(s), u'{', u'}');
}

bool TJsonBase::IsJsonArray(std::u16string_view s) noexcept {
  return Encloses(Trim(s), u'[', u']');
}

bool TJsonBase::IsJsonString(std::u16string_view s) noexcept {
  return Encloses(Trim(s), u'"', u'"');
}

bool TJsonBase::IsJsonInteger(std::u16string_view s) noexcept {
  std::int64_t value = 0;
  return detail::TryJsonToInteger(s, value);
}

bool TJsonBase::IsJsonNumber(std::u16string_view s) noexcept {
  double value = 0.0;
  return TryJsonToFloat(s, value);
}

bool TJsonBase::IsJsonBoolean(std::u16string_view s) noexcept {
  return detail::EqualsIgnoringAsciiCase(s, u"true") ||
         detail::EqualsIgnoringAsciiCase(s, u"false");
}

bool TJsonBase::IsJsonNull(std::u16string_view s) noexcept {
  return detail::EqualsIgnoringAsciiCase(s, u"null");
}

TJsonValueType TJsonBase::AnalyzeJsonValueType(std::u16string_view s) noexcept {
  const std::u16string_view t = Trim(s);
  if (t.size() >= 2) {
    if (Encloses(t, u'{', u'}')) return TJsonValueType::jvObject;
    if (Encloses(t, u'[', u']')) return TJsonValueType::jvArray;
    if (Encloses(t, u'"', u'"')) return TJsonValueType::jvString;
    if (IsJsonNull(t)) return TJsonValueType::jvNull;
    if (IsJsonBoolean(t)) return TJsonValueType::jvBoolean;
  }
  if (IsJsonInteger(t)) return TJsonValueType::jvInteger;
  if (IsJsonNumber(t)) return TJsonValueType::jvNumber;
  return TJsonValueType::jvNone;
}

}  // namespace varnok::json
