#include "base/background_thread.h"

#include <string>

#include "base/console.h"
#include "base/failure.h"

namespace zok {

void report_thread_failure(std::string_view name, std::exception_ptr failure) noexcept {
    try {
        try {
            std::rethrow_exception(std::move(failure));
        } catch (const std::exception& error) {
            print_line(std::string(name) + " failed: " + report_of(error).kind_and_text());
        } catch (...) {
            print_line(std::string(name) + " failed: unknown failure");
        }
    } catch (...) {
        // Printing failed as well; there is nowhere left to tell.
    }
}

}  // namespace zok
