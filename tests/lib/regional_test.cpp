/*
 * Checks that regionalSettingsOfLocale takes the decimal, date and time separators from a named
 * locale's formats, with one parameterised case for each locale. It also checks that
 * setRegionalSettings changes what regionalSettings returns and also the JSON code's decimal
 * separator. That test restores the saved settings, so later tests see the process's own values.
 */
#include "varnok/regional.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "varnok/json.h"

namespace varnok {
namespace {

// A locale name and the three separators its formats must yield.
struct LocaleCase {
  std::string name;
  char16_t decimal;
  char16_t date;
  char16_t time;
};

void PrintTo(const LocaleCase& c, std::ostream* os) {
  *os << c.name;
}

class LocaleSeparators : public testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleSeparators, ComeFromTheLocaleFormats) {
  const RegionalSettings settings = regionalSettingsOfLocale(GetParam().name);
  EXPECT_EQ(settings.decimalSeparator, GetParam().decimal) << GetParam().name;
  EXPECT_EQ(settings.dateSeparator, GetParam().date) << GetParam().name;
  EXPECT_EQ(settings.timeSeparator, GetParam().time) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleSeparators,
    testing::Values(LocaleCase{"pt_BR", u',', u'/', u':'}, LocaleCase{"en_US", u'.', u'/', u':'},
                    LocaleCase{"de_DE", u',', u'.', u':'}, LocaleCase{"nl_NL", u',', u'-', u':'},
                    LocaleCase{"fi_FI", u',', u'.', u'.'}),
    [](const testing::TestParamInfo<LocaleCase>& row) { return row.param.name; });

TEST(RegionalSettings, SettingThemAlsoSetsTheJsonDecimalSeparator) {
  const RegionalSettings saved = regionalSettings();
  setRegionalSettings({u',', u'.', u'-'});
  EXPECT_EQ(regionalSettings().decimalSeparator, u',');
  EXPECT_EQ(regionalSettings().dateSeparator, u'.');
  EXPECT_EQ(regionalSettings().timeSeparator, u'-');
  EXPECT_EQ(varnok::json::RegionalDecimalSeparator(), u',');
  // The JSON separator must follow the restore back to the saved value, not keep the ',' set
  // above.
  setRegionalSettings(saved);
  EXPECT_EQ(varnok::json::RegionalDecimalSeparator(), saved.decimalSeparator);
}

}  // namespace
}  // namespace varnok
