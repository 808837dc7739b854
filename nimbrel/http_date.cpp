/*
 * Parses the three HTTP date forms into seconds since 1970 using small cursor readers. Each reader
 * matches at position at, moves past what it read and returns false on a mismatch, so each form is
 * one chain of tests. The first word picks the form: a full weekday name means RFC 850, an
 * abbreviated one followed by ", " means IMF-fixdate, and any other means asctime. The whole text
 * must be used and the day must exist in its month before days_from_civil turns the date into a
 * day count.
 */
#include "http_date.h"

#include <cstring>
#include <ctime>

namespace nimbrel {

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads exactly count digits at at.
bool digits(const std::string& text, std::size_t& at, std::size_t count, int& value) {
    // Fails without moving at if fewer than count characters remain. On a non-digit, value may
    // already be partly written. "08" gives 8 and moves at forward by 2.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool literal(const std::string& text, std::size_t& at, const char* expected) {
    const std::size_t length = std::strlen(expected);
    if (text.compare(at, length, expected) != 0) return false;
    at += length;
    return true;
}

// One of names at at; its index in month.
template <std::size_t count>
bool one_of(const std::string& text, std::size_t& at, const char* const (&names)[count], int& index) {
    // The first name in list order that matches wins, and index is 0-based, so a month comes out
    // as 0 to 11. That is why parse_http_date passes month + 1 and day_fits indexes kLengths by
    // month directly.
    for (std::size_t i = 0; i < count; ++i) {
        if (text.compare(at, std::strlen(names[i]), names[i]) == 0) {
            at += std::strlen(names[i]);
            index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

// hh:mm:ss
bool time_of_day(const std::string& text, std::size_t& at, int& hour, int& minute, int& second) {
    // second < 61 admits 60, a leap second.
    return digits(text, at, 2, hour) && literal(text, at, ":") && digits(text, at, 2, minute) &&
           literal(text, at, ":") && digits(text, at, 2, second) && hour < 24 && minute < 60 && second < 61;
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Counting years from March puts February 29 at a year's end. Worked for 1994-11-06: era 4,
    // year_of_era 394, day_of_year (153*8+2)/5+5 = 250, day_of_era 144155, and 584388 + 144155 -
    // 719468 = 9075.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// month is 0-based here. 1900 is not a leap year, so February has 28 days, and 2000 is, so it has
// 29.
bool day_fits(int year, int month, int day) {
    static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day >= 1 && day <= kLengths[month] + (month == 1 && leap ? 1 : 0);
}

}  // namespace

bool parse_http_date(const std::string& text, std::int64_t& seconds) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::size_t at = 0;
    // Full names are tried first. Otherwise "Sunday" would match the short "Sun" and then fail at
    // ", ".
    if (one_of(text, at, kLongDays, weekday)) {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        int short_year = 0;
        if (!literal(text, at, ", ") || !digits(text, at, 2, day) || !literal(text, at, "-") ||
            !one_of(text, at, kMonths, month) || !literal(text, at, "-") || !digits(text, at, 2, short_year) ||
            !literal(text, at, " ") || !time_of_day(text, at, hour, minute, second) || !literal(text, at, " GMT")) {
            return false;
        }
        std::tm now{};
        const std::time_t clock = std::time(nullptr);
#ifdef _WIN32
        gmtime_s(&now, &clock);
#else
        gmtime_r(&clock, &now);
#endif
        // With this_year 2030, "94" gives 2094, which is past 2080, so it becomes 1994. "30" stays
        // 2030.
        const int this_year = now.tm_year + 1900;
        year = this_year / 100 * 100 + short_year;
        if (year > this_year + 50) year -= 100;
    } else {
        if (!one_of(text, at, kDays, weekday)) return false;
        if (literal(text, at, ", ")) {
            // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
            if (!digits(text, at, 2, day) || !literal(text, at, " ") || !one_of(text, at, kMonths, month) ||
                !literal(text, at, " ") || !digits(text, at, 4, year) || !literal(text, at, " ") ||
                !time_of_day(text, at, hour, minute, second) || !literal(text, at, " GMT")) {
                return false;
            }
        } else {
            // asctime: Sun Nov  6 08:49:37 1994
            if (!literal(text, at, " ") || !one_of(text, at, kMonths, month) || !literal(text, at, " ")) return false;
            // asctime pads a one-digit day with a space: in "Nov  6", the second space is read
            // here and then one digit follows.
            if (at < text.size() && text[at] == ' ') {
                ++at;
                if (!digits(text, at, 1, day)) return false;
            } else if (!digits(text, at, 2, day)) {
                return false;
            }
            if (!literal(text, at, " ") || !time_of_day(text, at, hour, minute, second) || !literal(text, at, " ") ||
                !digits(text, at, 4, year)) {
                return false;
            }
        }
    }
    // Trailing text such as " GMT+1" makes at differ from the size, so the date is rejected.
    if (at != text.size() || !day_fits(year, month, day)) return false;
    // For "Sun, 06 Nov 1994 08:49:37 GMT": 9075*86400 + 8*3600 + 49*60 + 37 = 784111777.
    seconds = days_from_civil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace nimbrel
