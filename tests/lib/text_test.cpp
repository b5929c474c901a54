/*
 * Checks the text helpers used for codes and prices: trimming blanks, zero-padding codes, dropping
 * a zero fraction, and writing and reading numbers with the regional decimal separator. Each
 * DecimalSeparatorScope sets the separator until the end of its block, so formatFixed and
 * readRegionalNumber use whatever the innermost live scope set. The last test ties the two
 * together as a round trip under both separators.
 */
#include "varnok/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>

#include "case_name.h"
#include "decimal_separator_scope.h"

namespace varnok {
namespace {

TEST(TrimBlanks, RemovesControlCharactersAndBlanksOnlyAtTheEnds) {
  // Control characters such as \x01 and \x1F are cut along with the blanks. The space inside "12
  // 3" stays, because only the two ends are trimmed.
  EXPECT_EQ(trimBlanks(u" \t\r\n\x01 12 3\x1F "), u"12 3");
  // The explicit length 3 is needed here. Without it the literal would end at its first NUL and
  // the text would be empty.
  EXPECT_EQ(trimBlanks(std::u16string(u"\0a\0", 3)), u"a");
  EXPECT_EQ(trimBlanks(u"   "), u"");
  EXPECT_EQ(trimBlanks(u""), u"");
  // U+00A0 and U+3000 are not blanks here.
  EXPECT_EQ(trimBlanks(u"\u00A0x\u3000"), u"\u00A0x\u3000");
}

TEST(ZeroPad, PadsTheTrimmedTextInFront) {
  struct Case {
    std::u16string text;
    int width;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"12345670", 13, u"0000012345670"},
      {u"", 13, u"0000000000000"},
      {u"  456\r", 13, u"0000000000456"},
      {u"7", 2, u"07"},
      // Already long enough: returned as it is, never cut.
      {u"1234567890123", 13, u"1234567890123"},
      {u"12345678901234", 13, u"12345678901234"},
      {u" 42 ", 0, u"42"},
      {u"42", -3, u"42"},
  };
  // Each case is trimmed first, then zeros go in front up to width: "  456\r" trims to "456" and
  // gains ten zeros to reach 13. A width at or below the trimmed length, including zero or a
  // negative width, only trims.
  for (const Case& c : cases) {
    EXPECT_EQ(ZeroPad(c.text, c.width), c.expected)
        << "text \"" << testing::PrintToString(c.text) << "\" width " << c.width;
  }
}

// Only an all-zero fraction after the first comma is dropped, together with the comma. "1,0,0"
// stays because not all of what follows its first comma is zero, and "7," stays because nothing
// follows it. A point is not taken as a separator.
TEST(TrimZeroDecimals, DropsAZeroFractionAfterTheFirstComma) {
  struct Case {
    std::u16string text;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"1,000", u"1"},     {u"0,000", u"0"},   {u"1,250", u"1,250"}, {u"12", u"12"},
      {u"1.000", u"1.000"}, {u"-3,000", u"-3"}, {u"1,001", u"1,001"}, {u"7,", u"7,"},
      {u"1,0,0", u"1,0,0"}, {u",000", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimZeroDecimals(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(TrimZeroDecimals, SeeksTheCommaWhateverTheRegionalSeparator) {
  const DecimalSeparatorScope point(u'.');
  EXPECT_EQ(TrimZeroDecimals(u"5,000"), u"5");
  EXPECT_EQ(TrimZeroDecimals(u"5.000"), u"5.000");
}

struct FormatCase {
  double value;
  int decimals;
  std::u16string comma;  // regional separator ","
};

// Seventeen significant digits are enough to tell any two doubles apart, so a failing row shows
// its exact value.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << std::setprecision(17) << c.value << " to " << c.decimals << " places";
}

class FormatFixed : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatFixed, WritesTheRegionalSeparator) {
  // Each row is checked twice: once as written under a comma, then under a point with every comma
  // in the expected text turned into a point. INF and NAN hold no comma, so they expect the same
  // text both times.
  const FormatCase& c = GetParam();
  {
    const DecimalSeparatorScope comma(u',');
    EXPECT_EQ(formatFixed(c.value, c.decimals), c.comma);
  }
  std::u16string point = c.comma;
  for (char16_t& ch : point) {
    if (ch == u',') ch = u'.';
  }
  const DecimalSeparatorScope separator(u'.');
  EXPECT_EQ(formatFixed(c.value, c.decimals), point);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFixed,
    testing::Values(FormatCase{21.9, 2, u"21,90"}, FormatCase{0, 2, u"0,00"},
                    FormatCase{0.313, 3, u"0,313"}, FormatCase{1.25, 3, u"1,250"},
                    FormatCase{12.5 / 39.9, 3, u"0,313"}, FormatCase{0.05, 2, u"0,05"},
                    FormatCase{99999.0 / 100 / 0.01, 3, u"99999,000"},
                    // No thousands separator.
                    FormatCase{1234567.891, 2, u"1234567,89"},
                    // Halves round away from zero, judged on the shortest decimal text: 1.0005 and
                    // 2.675 lie just below the half in binary.
                    FormatCase{0.0005, 3, u"0,001"}, FormatCase{1.0005, 3, u"1,001"},
                    FormatCase{2.675, 2, u"2,68"}, FormatCase{0.125, 2, u"0,13"},
                    FormatCase{-0.125, 2, u"-0,13"}, FormatCase{0.0004999, 3, u"0,000"},
                    FormatCase{9.9995, 3, u"10,000"}, FormatCase{999.995, 2, u"1000,00"},
                    // Rounding to zero drops the sign.
                    FormatCase{-0.0001, 3, u"0,000"}, FormatCase{-0.0, 2, u"0,00"},
                    FormatCase{-21.9, 2, u"-21,90"}, FormatCase{1e-300, 3, u"0,000"},
                    FormatCase{5e-324, 3, u"0,000"},
                    FormatCase{1e20, 2, u"100000000000000000000,00"}, FormatCase{2.5, 0, u"3"},
                    FormatCase{std::numeric_limits<double>::infinity(), 2, u"INF"},
                    FormatCase{-std::numeric_limits<double>::infinity(), 2, u"-INF"},
                    FormatCase{std::nan(""), 3, u"NAN"}),
    [](const testing::TestParamInfo<FormatCase>& row) {
      return test::caseName(row.param.value) + "_To" + std::to_string(row.param.decimals) +
             "Places";
    });

TEST(ReadRegionalNumber, ReadsWithTheRegionalSeparatorOnly) {
  struct Case {
    std::u16string text;
    std::optional<double> expected;
  };
  const DecimalSeparatorScope comma(u',');
  // Under a comma these are accepted: surrounding blanks, a sign, a lone leading or trailing
  // comma, and an exponent. These give no value: a point, a second comma, an inner space, inf,
  // nan, hex, two signs, an overflowing exponent and trailing letters.
  const Case cases[] = {
      {u"1,25", 1.25}, {u" 0,313 ", 0.313}, {u"-3", -3.0},     {u"+4,5", 4.5},   {u"12", 12.0},
      {u",5", 0.5},    {u"7,", 7.0},        {u"1,5e2", 150.0}, {u"2E-3", 0.002}, {u"1.25", {}},
      {u"1,2,3", {}},  {u"", {}},           {u"  ", {}},       {u"-", {}},       {u",", {}},
      {u"1e", {}},     {u"1 000", {}},      {u"abc", {}},      {u"inf", {}},     {u"nan", {}},
      {u"0x10", {}},   {u"+-1", {}},        {u"1e999", {}},    {u"12a", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readRegionalNumber(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(ReadRegionalNumber, ReadsBackWhatFormatFixedWrites) {
  for (const char16_t separator : {u',', u'.'}) {
    const DecimalSeparatorScope scope(separator);
    for (const double value : {0.0, 0.313, 1.25, 21.9, -7.5, 99999.0, 1234.567}) {
      // Exact equality holds because every value has at most three decimals, so its three-place
      // text reads back as the same double.
      EXPECT_EQ(readRegionalNumber(formatFixed(value, 3)), value) << value;
    }
  }
}

}  // namespace
}  // namespace varnok
