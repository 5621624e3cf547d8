/*
 * Reads typed text as a whole number in three steps: blanks are trimmed from both ends, one sign
 * is taken, and the rest is gathered digit by digit. A character that does not fit, or a digit
 * that would overflow, ends the reading with nothing.
 */
#include "ui/number_reading.h"

#include <QChar>
#include <QList>
#include <limits>
#include <vector>

namespace zok {

namespace {

bool is_blank(char32_t c) {
    // Python's str.strip() also drops the information separators U+001C..U+001F.
    return QChar::isSpace(c) || (c >= 0x1C && c <= 0x1F);
}

// The category is tested first because digitValue also gives a value for characters such as "²",
// which are not decimal digits.
int decimal_digit(char32_t c) {
    if (QChar::category(c) != QChar::Number_DecimalDigit) {
        return -1;
    }
    return QChar::digitValue(c);
}

}  // namespace

std::optional<long long> read_whole_number(const QString& text) {
    // Whole code points, so digits beyond the basic plane (e.g. U+1D7D9) count.
    const QList<uint> code_points = text.toUcs4();
    const std::vector<char32_t> all(code_points.cbegin(), code_points.cend());
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && is_blank(all[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(all[end - 1])) {
        --end;
    }

    bool negative = false;
    if (begin < end && (all[begin] == U'+' || all[begin] == U'-')) {
        negative = all[begin] == U'-';
        ++begin;
    }
    if (begin == end) {
        return std::nullopt;
    }

    // Accumulate as a negative number so that the lowest long long fits.
    constexpr long long lowest = std::numeric_limits<long long>::min();
    long long value = 0;
    bool after_digit = false;
    for (std::size_t i = begin; i < end; ++i) {
        if (all[i] == U'_') {
            // An underscore needs a digit on both sides: "1_000" reads as 1000, while "_1", "1__0"
            // and "1_" are refused.
            if (!after_digit || i + 1 == end) {
                return std::nullopt;
            }
            after_digit = false;
            continue;
        }
        const int digit = decimal_digit(all[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Tested before the step, since signed overflow is undefined. At -922337203685477580 a
        // further 8 just reaches the lowest value, and a 9 is refused.
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
        after_digit = true;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so "9223372036854775808" without a minus
        // is out of range.
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

}  // namespace zok
