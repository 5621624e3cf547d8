#pragma once

#include <csignal>

#include <pthread.h>

#include <gtest/gtest.h>

namespace zok::test {

inline bool sigpipe_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// The test binary keeps SIGPIPE's default action, which ends the process,
// and leaves it unblocked in this thread (and so in the threads it starts):
// a send that raised it would end the test run.
inline void expect_sigpipe_would_end_the_process() {
    struct sigaction action {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    ASSERT_FALSE(sigpipe_blocked());
}

}  // namespace zok::test
