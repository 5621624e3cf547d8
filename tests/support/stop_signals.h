#pragma once

#include <csignal>

#include <pthread.h>

namespace zok::test {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts after, so that they wait for whoever takes them (sigwait, a signal
// descriptor) instead of ending the process. Returns the two.
inline sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

}  // namespace zok::test
