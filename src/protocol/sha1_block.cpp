// SHA1_Transform is deprecated since OpenSSL 3.0, with nothing in its place:
// EVP hashes whole messages only, and copying an EVP context for each of the
// 400,000 blocks of a key derivation costs more than the blocks themselves.
// The compression function is what PBKDF2 needs, and OpenSSL's runs on the
// processor's SHA instructions where it has them, so this file alone calls it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "protocol/sha1_block.h"

#include <openssl/sha.h>

namespace zok {

void sha1_compress(Sha1State& state, std::span<const std::uint8_t, SHA1_BLOCK_SIZE> block) {
    SHA_CTX context{};
    context.h0 = state[0];
    context.h1 = state[1];
    context.h2 = state[2];
    context.h3 = state[3];
    context.h4 = state[4];
    SHA1_Transform(&context, block.data());
    state = {context.h0, context.h1, context.h2, context.h3, context.h4};
}

}  // namespace zok
