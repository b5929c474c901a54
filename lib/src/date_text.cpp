/*
 * Writes a date as two-digit pairs, day, month, then the year as its century pair and its last
 * pair, joined by the separator given, and a date-time as that date, a blank and hour, minute and
 * second.
 */
#include "varnok/date_text.h"

namespace varnok {

// Only the last two decimal digits are kept, so 7 gives "07" and 2024 gives "24".
void appendTwoDigits(std::u16string& text, int value) {
  text.push_back(static_cast<char16_t>(u'0' + value / 10 % 10));
  text.push_back(static_cast<char16_t>(u'0' + value % 10));
}

void appendDate(std::u16string& text, const LocalDateTime& when, char16_t separator) {
  appendTwoDigits(text, when.day);
  text.push_back(separator);
  appendTwoDigits(text, when.month);
  text.push_back(separator);
  // For 2024 this gives "20" and then "24"; a year past 9999 loses its leading digits.
  appendTwoDigits(text, when.year / 100);
  appendTwoDigits(text, when.year);
}

void appendDateTime(std::u16string& text, const LocalDateTime& when,
                    const RegionalSettings& regional) {
  appendDate(text, when, regional.dateSeparator);
  text.push_back(u' ');
  appendTwoDigits(text, when.hour);
  text.push_back(regional.timeSeparator);
  appendTwoDigits(text, when.minute);
  text.push_back(regional.timeSeparator);
  appendTwoDigits(text, when.second);
}

}  // namespace varnok
