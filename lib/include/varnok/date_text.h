// Dates and times as the screen, the log and the request token write them.
#pragma once

#include <string>

#include "varnok/platform.h"
#include "varnok/regional.h"

namespace varnok {

// Appends the last two decimal digits of a value from 0 up: 7 as "07", 2024 as "24".
void appendTwoDigits(std::u16string& text, int value);

// Appends "dd?mm?yyyy", ? standing for the separator; the year as its last four digits.
void appendDate(std::u16string& text, const LocalDateTime& when, char16_t separator);

// Appends "dd/mm/yyyy hh:mm:ss" with the regional date and time separators: the clock
// line of the screen and the time stamp of a log line.
void appendDateTime(std::u16string& text, const LocalDateTime& when,
                    const RegionalSettings& regional);

}  // namespace varnok
