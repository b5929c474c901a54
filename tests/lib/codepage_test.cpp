/*
 * Checks conversion between UTF-16 text and Windows-1252 bytes in both directions. The
 * parameterised rows feed toWindows1252, and two plain tests cover fromWindows1252. The last of
 * them decodes and re-encodes every byte value and expects the same bytes back.
 */
#include "varnok/codepage.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"

namespace varnok {
namespace {

struct EncodeCase {
  std::u16string text;
  std::string bytes;
};

// Lets gtest show a failing row as its text alone; EXPECT_EQ already prints both byte strings on
// failure.
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.text);
}

class ToWindows1252 : public testing::TestWithParam<EncodeCase> {};

TEST_P(ToWindows1252, GivesOneBytePerCharacter) {
  EXPECT_EQ(toWindows1252(GetParam().text), GetParam().bytes);
}

// The rows fix the rule for characters outside the code page: each becomes one '?', so a surrogate
// pair gives one '?' and each lone surrogate its own. The five C1 positions that Windows-1252
// leaves unassigned pass through as the byte of the same value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToWindows1252,
    testing::Values(
        EncodeCase{u"", ""}, EncodeCase{u"abc\r\n\t", "abc\r\n\t"},
        EncodeCase{u"Solicitação", "Solicita\xE7\xE3o"},
        EncodeCase{u"PRODUTO NÃO", "PRODUTO N\xC3O"}, EncodeCase{u"Cód", "C\xF3\x64"},
        EncodeCase{u"\u00A0\u00FF", "\xA0\xFF"},
        // The typographic marks that Windows-1252 puts where Latin-1 has controls.
        EncodeCase{u"€‚ƒ„…†‡ˆ‰Š‹ŒŽ", "\x80\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8E"},
        EncodeCase{u"‘’“”•–—˜™š›œžŸ", "\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9E\x9F"},
        // C1 controls that the code page has no mark for.
        EncodeCase{u"\u0080\u0085\u009F", "???"},
        EncodeCase{u"\u0081\u008D\u008F\u0090\u009D", "\x81\x8D\x8F\x90\x9D"},
        EncodeCase{u"a中b", "a?b"}, EncodeCase{u"Ā", "?"},
        // A character beyond the first plane is one character: one '?'.
        EncodeCase{u"x😀y", "x?y"}, EncodeCase{std::u16string{u'a', char16_t(0xD800), u'b'}, "a?b"},
        EncodeCase{std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "??"}),
    [](const testing::TestParamInfo<EncodeCase>& row) { return test::caseName(row.param.text); });

TEST(FromWindows1252, DecodesTypographicMarksAndLatin1) {
  EXPECT_EQ(fromWindows1252("Solicita\xE7\xE3o \x80\x9F"), u"Solicitação €Ÿ");
}

TEST(FromWindows1252, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  const std::u16string text = fromWindows1252(all);
  // One character per byte: none of the 256 values is dropped or expanded on decoding.
  ASSERT_EQ(text.size(), all.size());
  EXPECT_EQ(toWindows1252(text), all);
}

}  // namespace
}  // namespace varnok
