// UTF-8 <-> UTF-16 at the edges: well-formed text both ways, ill-formed bytes as one
// U+FFFD per maximal ill-formed subpart, lone surrogates as U+FFFD.
#include "test_util.h"

namespace varnok::json {
namespace {

TEST(FromUtf8, DecodesEveryLengthOfSequence) {
  EXPECT_EQ(FromUtf8("abc"), u"abc");
  EXPECT_EQ(FromUtf8(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  EXPECT_EQ(FromUtf8("\xC3\xA9"), u"é");
  EXPECT_EQ(FromUtf8("\xE2\x82\xAC"), u"€");
  EXPECT_EQ(FromUtf8("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(FromUtf8("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
  EXPECT_EQ(FromUtf8("\xEF\xBB\xBF"), u"\uFEFF");
}

TEST(FromUtf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::pair<const char*, std::u16string> cases[] = {
      {"\xFF", u"\uFFFD"},
      {"a\x80z", u"a\uFFFDz"},
      {"\xC3", u"\uFFFD"},
      {"\xC3(", u"\uFFFD("},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},
      {"\xE2\x82z", u"\uFFFDz"},
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xF0\x9F\x98\xC3\xA9", u"\uFFFDé"},
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(FromUtf8(bytes), text) << ::testing::PrintToString(std::string(bytes));
  }
}

// Long texts are read in pieces of a few hundred units: every kind of sequence, well-
// formed or not, must come out the same wherever it falls against those pieces. Each
// ill-formed run is followed by ASCII, so that the text reads as its parts read alone.
TEST(FromUtf8, LongTextsReadAsTheirPartsWhereverThePartsFall) {
  const std::string parts[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                               "\x80.",    "\xE2\x82.",    "\xF0\x9F.",
                               "\xFF.",    "\xED\xA0\x80."};
  for (int shift = 0; shift < 40; ++shift) {
    std::string text(static_cast<std::size_t>(shift), 'a');
    std::u16string expected = FromUtf8(text);
    for (int i = 0; text.size() < 3000; ++i) {
      const std::string ascii(static_cast<std::size_t>(i * 7 % 23), 'x');
      const std::string& part = parts[static_cast<std::size_t>(i) % std::size(parts)];
      text += ascii + part;
      expected += FromUtf8(ascii) + FromUtf8(part);
    }
    ASSERT_EQ(FromUtf8(text), expected) << "shift " << shift;
    // Written back, well-formed text comes out as it went in, whether the first
    // character outside ASCII comes early or after long ASCII.
    std::string wellFormed(static_cast<std::size_t>(shift), 'a');
    for (int i = 0; wellFormed.size() < 3000; ++i) {
      wellFormed += std::string(static_cast<std::size_t>(i * 7 % 23), 'x') +
                    parts[static_cast<std::size_t>(i) % 3];
    }
    ASSERT_EQ(ToUtf8(FromUtf8(wellFormed)), wellFormed) << "shift " << shift;
    const std::u16string longAscii = std::u16string(static_cast<std::size_t>(600 + shift), u'z');
    ASSERT_EQ(ToUtf8(longAscii + u"\u00e9" + longAscii),
              std::string(600 + static_cast<std::size_t>(shift), 'z') + "\xC3\xA9" +
                  std::string(600 + static_cast<std::size_t>(shift), 'z'));
  }
}

TEST(ToUtf8, EncodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(ToUtf8(u"aé€\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD83D')), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(u"\xDE00x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(ToUtf8(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(u""), "");
}

// A pair is a high surrogate followed by a low one, both inside the text; the edges of
// each range and the halves alone or reversed are no pair.
TEST(Surrogates, PairOnlyHighThenLowInsideTheText) {
  const std::u16string text =
      u"a\xD800\xDC00\xDBFF\xDFFF\xDC00\xD800\xD7FF\xDC00\xDBFF\xE000\xD800";
  const bool pairs[] = {false, true,  false, true,  false, false,
                        false, false, false, false, false, false};
  ASSERT_EQ(std::size(pairs), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(IsSurrogatePairAt(text, i), pairs[i]) << "at " << i;
  }
  EXPECT_EQ(CodePointOfPair(0xD800, 0xDC00), U'\U00010000');
  EXPECT_EQ(CodePointOfPair(0xDBFF, 0xDFFF), U'\U0010FFFF');
  EXPECT_EQ(CodePointOfPair(0xD83D, 0xDE00), U'\U0001F600');
  EXPECT_FALSE(IsSurrogate(0xD7FF));
  EXPECT_TRUE(IsSurrogate(0xD800));
  EXPECT_TRUE(IsSurrogate(0xDFFF));
  EXPECT_FALSE(IsSurrogate(0xE000));
  EXPECT_FALSE(IsSurrogate(U'\U0001D800'));
}

TEST(Utf8, WellFormedTextSurvivesBothWays) {
  const std::u16string text = u"Pão de açúcar — 100% \U0001F600 \x7F\xFFFF";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
}

}  // namespace
}  // namespace varnok::json
