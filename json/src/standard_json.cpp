// The standard pass over a reply, in two parts: StandardChecker reads the text by the
// grammar of RFC 8259 and writes it back compactly, noting the members of each object;
// RepeatedNames settles the names an object repeats and writes the objects that did
// again. Strings are lexed with the readers' pieces (internal.h).
#include "varnok/standard_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"

namespace varnok::json {
namespace {

using detail::HexDigitValue;
using detail::HexEscapeUnit;
using detail::IsDigit;
using detail::IsShortEscape;
using detail::UnescapedUnit;

// The document reader nests at most this deep; deeper objects are not worth rewriting.
constexpr std::size_t kRewriteDepth = 512;
constexpr std::uint32_t kComma = std::numeric_limits<std::uint32_t>::max();

// A member as written in the compact text: the key with its quotes from keyStart to
// keyEnd, then ':', then the value up to valueEnd.
struct Member {
  std::uint32_t keyStart;
  std::uint32_t keyEnd;
  std::uint32_t valueEnd;
};

// The members of an open object, each with a hash of its decoded name.
struct ObjectFrame {
  std::uint32_t start = 0;  // position of '{' in the compact text
  std::vector<Member> members;
  std::vector<std::uint64_t> nameHashes;
};

bool IsStandardBlank(char16_t c) noexcept {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// FNV-1a over the code units of a decoded name.
constexpr std::uint64_t kHashStart = 14695981039346656037ull;
std::uint64_t HashUnit(std::uint64_t hash, char16_t unit) noexcept {
  return (hash ^ unit) * 1099511628211ull;
}

// The name of a well-formed string literal (quotes included), escapes decoded.
std::u16string DecodeName(std::u16string_view literal) {
  std::u16string name;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] != u'\\') {
      name.push_back(literal[i]);
    } else if (literal[++i] == u'u') {
      name.push_back(static_cast<char16_t>(HexEscapeUnit(literal.data() + i + 1)));
      i += 4;
    } else {
      name.push_back(UnescapedUnit(literal[i]));
    }
  }
  return name;
}

// Settling repeated names: each object that repeats one is noted as it closes, and
// written anew once the whole text is checked.
class RepeatedNames {
 public:
  bool Empty() const noexcept { return rewrites_.empty(); }

  // The object of frame has just closed at end of the compact text: when it repeats a
  // name, notes how it is written.
  void Settle(const ObjectFrame& frame, std::u16string_view compact, std::uint32_t end);

  // The compact text with every noted object in its new form.
  std::u16string Write(std::u16string_view compact);

 private:
  // A range of the compact text, or a comma when begin is kComma.
  struct Piece {
    std::uint32_t begin;
    std::uint32_t end;
  };
  // An object that repeated a name: [start, end) of the compact text is written as '{',
  // the pieces, '}'.
  struct Rewrite {
    std::uint32_t start;
    std::uint32_t end;
    std::vector<Piece> pieces;
  };

  void MarkRepeats(const ObjectFrame& frame, std::u16string_view compact,
                   const std::vector<std::uint32_t>& order, std::size_t g, std::size_t h,
                   std::vector<std::uint32_t>& valueOf) const;
  void Emit(std::u16string_view compact, std::uint32_t begin, std::uint32_t end,
            std::u16string& result) const;
  std::vector<Rewrite>::const_iterator FirstRewriteFrom(std::uint32_t position) const {
    return std::lower_bound(
        rewrites_.begin(), rewrites_.end(), position,
        [](const Rewrite& rewrite, std::uint32_t at) { return rewrite.start < at; });
  }

  std::vector<Rewrite> rewrites_;
};

void RepeatedNames::Settle(const ObjectFrame& frame, std::u16string_view compact,
                           std::uint32_t end) {
  const std::vector<Member>& members = frame.members;
  if (members.size() < 2) return;
  std::vector<std::uint32_t> order(members.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&frame](std::uint32_t a, std::uint32_t b) {
    return frame.nameHashes[a] != frame.nameHashes[b] ? frame.nameHashes[a] < frame.nameHashes[b]
                                                      : a < b;
  });
  // valueOf[i]: whose value member i takes; dropped members get kComma.
  std::vector<std::uint32_t> valueOf;
  for (std::size_t g = 0; g < order.size();) {
    std::size_t h = g + 1;
    while (h < order.size() && frame.nameHashes[order[h]] == frame.nameHashes[order[g]]) ++h;
    if (h - g > 1) MarkRepeats(frame, compact, order, g, h, valueOf);
    g = h;
  }
  if (valueOf.empty()) return;

  Rewrite rewrite{frame.start, end, {}};
  for (std::uint32_t i = 0; i < members.size(); ++i) {
    if (valueOf[i] == kComma) continue;
    if (!rewrite.pieces.empty()) rewrite.pieces.push_back({kComma, kComma});
    const Member& own = members[i];
    const Member& from = members[valueOf[i]];
    if (valueOf[i] == i) {
      rewrite.pieces.push_back({own.keyStart, own.valueEnd});
    } else {
      rewrite.pieces.push_back({own.keyStart, own.keyEnd + 1});
      rewrite.pieces.push_back({from.keyEnd + 1, from.valueEnd});
    }
  }
  rewrites_.push_back(std::move(rewrite));
}

// Members order[g..h) share a hash; those whose names are equal form one member.
void RepeatedNames::MarkRepeats(const ObjectFrame& frame, std::u16string_view compact,
                                const std::vector<std::uint32_t>& order, std::size_t g,
                                std::size_t h, std::vector<std::uint32_t>& valueOf) const {
  std::vector<std::pair<std::u16string, std::uint32_t>> names;
  for (std::size_t k = g; k < h; ++k) {
    const Member& member = frame.members[order[k]];
    names.emplace_back(DecodeName(compact.substr(member.keyStart, member.keyEnd - member.keyStart)),
                       order[k]);
  }
  std::sort(names.begin(), names.end());
  for (std::size_t a = 0; a < names.size();) {
    std::size_t b = a + 1;
    while (b < names.size() && names[b].first == names[a].first) ++b;
    if (b - a > 1) {
      if (valueOf.empty()) {
        valueOf.resize(frame.members.size());
        for (std::uint32_t i = 0; i < valueOf.size(); ++i) valueOf[i] = i;
      }
      const std::uint32_t first = names[a].second;
      const std::uint32_t last = names[b - 1].second;
      for (std::size_t k = a + 1; k < b; ++k) valueOf[names[k].second] = kComma;
      valueOf[first] = last;
    }
    a = b;
  }
}

std::u16string RepeatedNames::Write(std::u16string_view compact) {
  std::sort(rewrites_.begin(), rewrites_.end(),
            [](const Rewrite& a, const Rewrite& b) { return a.start < b.start; });
  std::u16string result;
  result.reserve(compact.size());
  Emit(compact, 0, static_cast<std::uint32_t>(compact.size()), result);
  return result;
}

// Writes [begin, end) of the compact text, each rewritten object in its new form.
void RepeatedNames::Emit(std::u16string_view compact, std::uint32_t begin, std::uint32_t end,
                         std::u16string& result) const {
  std::uint32_t cursor = begin;
  auto next = FirstRewriteFrom(cursor);
  while (next != rewrites_.end() && next->start < end) {
    result.append(compact.substr(cursor, next->start - cursor));
    result.push_back(u'{');
    for (const Piece& piece : next->pieces) {
      if (piece.begin == kComma) {
        result.push_back(u',');
      } else {
        Emit(compact, piece.begin, piece.end, result);
      }
    }
    result.push_back(u'}');
    cursor = next->end;
    next = FirstRewriteFrom(cursor);
  }
  result.append(compact.substr(cursor, end - cursor));
}

// Checking: reads the text by the grammar, front to back without recursion, and writes
// it back without blanks. Each object that closes goes to names for settling.
class StandardChecker {
 public:
  StandardChecker(std::u16string text, RepeatedNames& names)
      : owned_(std::move(text)), text_(owned_), names_(names) {}

  // Checks the whole text; throws MalformedJson.
  void Check() {
    if (text_.size() >= kComma) Fail(0, "text too long");
    if (!text_.empty() && text_[0] == u'\uFEFF') {
      pos_ = 1;
      Diverge(0);
    }
    Parse();
  }

  // The compact text, valid until Take.
  std::u16string_view Compact() const noexcept {
    return copied_ ? std::u16string_view(out_) : text_.substr(0, pos_);
  }
  // The compact text itself: the source when it was compact already.
  std::u16string Take() { return copied_ ? std::move(out_) : std::move(owned_); }

 private:
  enum class Expect { value, valueOrEnd, keyOrEnd, key, colon, commaOrEnd, nothing };

  [[noreturn]] void Fail(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == u'\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw MalformedJson(what + " at line " + std::to_string(line) + ", column " +
                        std::to_string(column));
  }

  [[noreturn]] void FailUnexpected(std::size_t at) const {
    const char16_t c = text_[at];
    std::string shown;
    if (c > u' ' && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      shown = "U+";
      for (int shift = 12; shift >= 0; shift -= 4) shown.push_back(kHex[(c >> shift) & 0xF]);
    }
    Fail(at, "unexpected character " + shown);
  }

  // Until the first blank is skipped the compact text is the source itself, and a
  // compact reply is never copied; from there on it is built in out_.
  void Diverge(std::size_t written) {
    if (copied_) return;
    out_.reserve(text_.size());
    out_.assign(text_.substr(0, written));
    copied_ = true;
  }
  void Put(std::u16string_view piece) {
    if (copied_) out_.append(piece);
  }
  std::size_t OutSize() const noexcept { return copied_ ? out_.size() : pos_; }

  void SkipBlanks() {
    if (pos_ < text_.size() && IsStandardBlank(text_[pos_])) Diverge(pos_);
    while (pos_ < text_.size() && IsStandardBlank(text_[pos_])) ++pos_;
  }

  bool TopIsObject() const noexcept { return !kinds_.empty() && kinds_.back() == u'{'; }
  bool TopIsTracked() const noexcept { return TopIsObject() && kinds_.size() <= kRewriteDepth; }

  void Parse() {
    Expect expect = Expect::value;
    for (;;) {
      SkipBlanks();
      if (pos_ == text_.size()) {
        if (expect == Expect::nothing) return;
        Fail(pos_, "unexpected end of text");
      }
      const char16_t c = text_[pos_];
      switch (expect) {
        case Expect::valueOrEnd:
          if (c == u']') {
            expect = Close(u']');
            break;
          }
          [[fallthrough]];
        case Expect::value:
          expect = Value(c);
          break;
        case Expect::keyOrEnd:
          if (c == u'}') {
            expect = Close(u'}');
            break;
          }
          [[fallthrough]];
        case Expect::key:
          if (c != u'"') FailUnexpected(pos_);
          Key();
          expect = Expect::colon;
          break;
        case Expect::colon:
          if (c != u':') FailUnexpected(pos_);
          ++pos_;
          Put(u":");
          expect = Expect::value;
          break;
        case Expect::commaOrEnd:
          if (c == u',') {
            ++pos_;
            Put(u",");
            expect = TopIsObject() ? Expect::key : Expect::value;
          } else if ((c == u']' && !TopIsObject()) || (c == u'}' && TopIsObject())) {
            expect = Close(c);
          } else {
            FailUnexpected(pos_);
          }
          break;
        case Expect::nothing:
          Fail(pos_, "text after the value");
      }
    }
  }

  Expect Value(char16_t c) {
    switch (c) {
      case u'{':
        Open(u'{');
        return Expect::keyOrEnd;
      case u'[':
        Open(u'[');
        return Expect::valueOrEnd;
      case u'"':
        String(nullptr);
        break;
      case u't':
        Literal(u"true");
        break;
      case u'f':
        Literal(u"false");
        break;
      case u'n':
        Literal(u"null");
        break;
      default:
        if (c == u'-' || IsDigit(c)) {
          Number();
          break;
        }
        FailUnexpected(pos_);
    }
    return AfterValue();
  }

  Expect AfterValue() {
    if (kinds_.empty()) return Expect::nothing;
    if (TopIsTracked()) {
      frames_[openFrames_ - 1].members.back().valueEnd = static_cast<std::uint32_t>(OutSize());
    }
    return Expect::commaOrEnd;
  }

  void Open(char16_t kind) {
    kinds_.push_back(kind);
    ++pos_;
    Put(std::u16string_view(&kind, 1));
    if (kind == u'{' && kinds_.size() <= kRewriteDepth) {
      if (openFrames_ == frames_.size()) frames_.emplace_back();
      ObjectFrame& frame = frames_[openFrames_++];
      frame.start = static_cast<std::uint32_t>(OutSize() - 1);
      frame.members.clear();
      frame.nameHashes.clear();
    }
  }

  Expect Close(char16_t bracket) {
    ++pos_;
    Put(std::u16string_view(&bracket, 1));
    if (bracket == u'}' && kinds_.size() <= kRewriteDepth) {
      names_.Settle(frames_[--openFrames_], Compact(), static_cast<std::uint32_t>(OutSize()));
    }
    kinds_.pop_back();
    return AfterValue();
  }

  void Key() {
    const auto start = static_cast<std::uint32_t>(OutSize());
    std::uint64_t hash = kHashStart;
    String(TopIsTracked() ? &hash : nullptr);
    if (TopIsTracked()) {
      ObjectFrame& frame = frames_[openFrames_ - 1];
      frame.members.push_back({start, static_cast<std::uint32_t>(OutSize()), 0});
      frame.nameHashes.push_back(hash);
    }
  }

  // Copies a string literal as it stands; hashes its decoded units when asked.
  void String(std::uint64_t* hash) {
    const std::size_t begin = pos_++;
    for (;;) {
      if (pos_ == text_.size()) Fail(pos_, "unexpected end of text in a string");
      const char16_t c = text_[pos_];
      if (c == u'"') break;
      if (c < 0x20) Fail(pos_, "control character in a string");
      if (c != u'\\') {
        if (hash) *hash = HashUnit(*hash, c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 == text_.size()) Fail(pos_ + 1, "unexpected end of text in a string");
      const char16_t e = text_[pos_ + 1];
      if (e == u'u') {
        unsigned unit = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          const int digit = pos_ + k < text_.size() ? HexDigitValue(text_[pos_ + k]) : -1;
          if (digit < 0) Fail(pos_, "invalid \\u escape");
          unit = unit * 16 + static_cast<unsigned>(digit);
        }
        if (hash) *hash = HashUnit(*hash, static_cast<char16_t>(unit));
        pos_ += 6;
      } else if (IsShortEscape(e)) {
        if (hash) *hash = HashUnit(*hash, UnescapedUnit(e));
        pos_ += 2;
      } else {
        Fail(pos_, "invalid escape");
      }
    }
    ++pos_;
    Put(text_.substr(begin, pos_ - begin));
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  void Number() {
    const std::size_t begin = pos_;
    const auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    const auto at = [this](char16_t c) { return pos_ < text_.size() && text_[pos_] == c; };
    if (at(u'-')) ++pos_;
    if (at(u'0')) {
      ++pos_;
    } else if (digits() == 0) {
      Fail(begin, "invalid number");
    }
    if (at(u'.')) {
      ++pos_;
      if (digits() == 0) Fail(begin, "invalid number");
    }
    if (at(u'e') || at(u'E')) {
      ++pos_;
      if (at(u'+') || at(u'-')) ++pos_;
      if (digits() == 0) Fail(begin, "invalid number");
    }
    Put(text_.substr(begin, pos_ - begin));
  }

  void Literal(std::u16string_view word) {
    if (text_.substr(pos_, word.size()) != word) Fail(pos_, "invalid literal");
    pos_ += word.size();
    Put(word);
  }

  std::u16string owned_;
  std::u16string_view text_;
  RepeatedNames& names_;
  std::size_t pos_ = 0;
  bool copied_ = false;
  std::u16string out_;
  std::u16string kinds_;  // the open containers, '[' or '{', innermost last
  std::vector<ObjectFrame> frames_;
  std::size_t openFrames_ = 0;
};

}  // namespace

std::u16string RewriteStandardJson(std::u16string text) {
  RepeatedNames names;
  StandardChecker checker(std::move(text), names);
  checker.Check();
  if (names.Empty()) return checker.Take();
  return names.Write(checker.Compact());
}

}  // namespace varnok::json
