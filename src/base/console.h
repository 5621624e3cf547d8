#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zok {

// Writes one diagnostic line to standard output, whole, from any thread.
void print_line(std::string_view line);

// Sends the lines elsewhere instead (tests read them); an empty function
// restores standard output.
void set_print_sink(std::function<void(const std::string&)> sink);

}  // namespace zok
