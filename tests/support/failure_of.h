#pragma once

#include <gtest/gtest.h>

#include "base/failure.h"

namespace zok::test {

// Runs action, which must throw a Failure, and returns that failure.
template <typename Action>
Failure failure_of(Action&& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure was thrown";
    return Failure("", "");
}

}  // namespace zok::test
