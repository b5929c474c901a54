/*
 * Checks a request's Authorization header against the header expected for a store, a resource
 * segment and a day. tokenAccepted tries the current day and, near midnight, the neighbouring day.
 * tokenDayOffset searches further days to tell how far off a header's day is. Both rebuild the
 * expected header and compare.
 */
#include "request_token.h"

#include <string>

#include "varnok/request.h"
#include "varnok/utf.h"

namespace varnok::store {

namespace {

bool matches(std::string_view header, std::u16string_view store, std::u16string_view segment,
             const LocalDateTime& day) {
  const std::u16string expected = authorizationHeader(store, segment, day);
  if (expected.size() != header.size()) return false;
  // Each header byte, read as unsigned, must equal the UTF-16 unit at the same place.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (static_cast<unsigned char>(header[i]) != expected[i]) return false;
  }
  return true;
}

}  // namespace

LocalDateTime shiftDays(const LocalDateTime& moment, int days) {
  using namespace std::chrono;
  const sys_days date =
      year_month_day{year{moment.year}, month{static_cast<unsigned>(moment.month)},
                     day{static_cast<unsigned>(moment.day)}};
  // Adding through sys_days carries across month and year ends, e.g. 2024-03-01 minus one day
  // gives 2024-02-29; the time of day is kept.
  const year_month_day shifted{date + std::chrono::days{days}};
  LocalDateTime result = moment;
  result.year = static_cast<int>(shifted.year());
  result.month = static_cast<int>(static_cast<unsigned>(shifted.month()));
  result.day = static_cast<int>(static_cast<unsigned>(shifted.day()));
  return result;
}

bool tokenAccepted(std::string_view header, std::string_view storeUtf8, std::string_view segment,
                   const LocalDateTime& now) {
  const std::u16string store = json::FromUtf8(storeUtf8);
  const std::u16string resource(segment.begin(), segment.end());
  if (matches(header, store, resource, now)) return true;

  // At 23:58 sinceMidnight is 1438 minutes, 2 short of 24 hours; only one neighbouring day is ever
  // tried.
  const std::chrono::minutes sinceMidnight{now.hour * 60 + now.minute};
  if (sinceMidnight < kMidnightGrace) return matches(header, store, resource, shiftDays(now, -1));
  if (std::chrono::hours{24} - sinceMidnight <= kMidnightGrace) {
    return matches(header, store, resource, shiftDays(now, 1));
  }
  return false;
}

std::optional<int> tokenDayOffset(std::string_view header, std::string_view storeUtf8,
                                  std::string_view segment, const LocalDateTime& now, int maxDays) {
  const std::u16string store = json::FromUtf8(storeUtf8);
  const std::u16string resource(segment.begin(), segment.end());
  // Nearer days go first, earlier before later: -1, 1, -2, 2. Today is never tried, and a maxDays
  // below 1 finds nothing.
  for (int days = 1; days <= maxDays; ++days) {
    for (const int offset : {-days, days}) {
      if (matches(header, store, resource, shiftDays(now, offset))) return offset;
    }
  }
  return std::nullopt;
}

}  // namespace varnok::store
