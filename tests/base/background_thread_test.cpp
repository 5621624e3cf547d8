/*
 * Checks what start_background_thread() promises about the object it is given and about exceptions
 * that leave the body. The tests get no handle to join, so they poll with wait_for() and take an
 * expired weak_ptr or a captured console line as the sign that the thread got that far.
 */
#include "base/background_thread.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/failure.h"
#include "support/loopback.h"

namespace zok {
namespace {

using ::testing::ElementsAre;

TEST(BackgroundThread, HoldsItsObjectUntilTheBodyIsDone) {
    // Both flags are shared with the body by value, so they exist as long as the thread may touch
    // them.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto object = std::make_shared<int>(7);
    const std::weak_ptr<int> held = object;
    start_background_thread("Holder", std::move(object), [release, seen](int& value) {
        // Keeps the body running until the test has looked; a body that returned at once could
        // drop the object before the first check.
        test::wait_for([&] { return release->load(); });
        *seen = value;
    });
    // The caller let go of its pointer: only the thread keeps the object.
    EXPECT_FALSE(held.expired());
    *release = true;
    // The object goes only after the body has returned, so the value read next has already been
    // stored.
    EXPECT_TRUE(test::wait_for([&] { return held.expired(); }));
    EXPECT_EQ(seen->load(), 7);
}

TEST(BackgroundThread, PrintsAFailureThatLeavesTheBodyWithItsName) {
    // Set up before the thread starts, so that its line cannot slip past the capture.
    test::ConsoleCapture console;
    start_background_thread("Worker", std::make_shared<int>(0),
                            [](int&) { throw Failure(TIMEOUT_ERROR, "timed out"); });
    ASSERT_TRUE(test::wait_for([&] { return !console.lines().empty(); }));
    EXPECT_THAT(console.lines(), ElementsAre("Worker failed: TimeoutError - timed out"));
}

TEST(BackgroundThread, PrintsWhatIsNoStdExceptionAsUnknown) {
    test::ConsoleCapture console;
    // An int has neither kind nor what(), so a fixed text takes their place.
    start_background_thread("Worker", std::make_shared<int>(0), [](int&) { throw 42; });
    ASSERT_TRUE(test::wait_for([&] { return !console.lines().empty(); }));
    EXPECT_THAT(console.lines(), ElementsAre("Worker failed: unknown failure"));
}

TEST(BackgroundThread, AFailureToPrintTheFailureStaysInTheThread) {
    // Reporting the failure now throws as well. If that second exception left the thread's
    // function, std::terminate would end the whole test program.
    set_print_sink([](const std::string&) { throw std::runtime_error("no console"); });
    auto object = std::make_shared<int>(0);
    const std::weak_ptr<int> held = object;
    start_background_thread("Worker", std::move(object),
                            [](int&) { throw Failure(OS_ERROR, "broken"); });
    // The thread got past its edge and ended; the process is still here.
    EXPECT_TRUE(test::wait_for([&] { return held.expired(); }));
    // The sink is shared by the program, so the throwing one must not stay for the tests that run
    // next.
    set_print_sink({});
}

}  // namespace
}  // namespace zok
