#pragma once

#include <QString>
#include <optional>

namespace zok {

// Reads what a user typed into a number field as a decimal whole number,
// leniently: blanks around it, one leading "+" or "-", single underscores
// between digits, and decimal digits of any script ("１２３", "١٢٣") are
// accepted. Anything else, and a value beyond the range of long long, is not
// a whole number.
std::optional<long long> read_whole_number(const QString& text);

}  // namespace zok
