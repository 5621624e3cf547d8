#pragma once

#include <cstddef>

#include "base/failure.h"

namespace zok {

// OpenSSL's last error as a failure of kind OpenSSLError, naming the call.
Failure openssl_failure(const char* operation);

// Throws openssl_failure(operation) unless result is 1, OpenSSL's success.
void check_openssl(int result, const char* operation);

// A length as the int OpenSSL takes; longer ones fail as OverflowError.
int openssl_length(std::size_t size);

}  // namespace zok
