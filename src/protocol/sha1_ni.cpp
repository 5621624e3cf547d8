#include "protocol/sha1_ni.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

// Only the functions marked so use the SHA and SSE4.1 instructions; the rest
// of the program runs on any x86-64 processor.
#define ZOK_SHA_NI __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace zok {

namespace {

bool has_sha_ni() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_SSE4_1) == 0) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_SHA) != 0;
}

// A chaining state as the SHA instructions hold it: A to D in one register,
// A in its top lane; E in the top lane of another, its lower lanes zero.
struct Chain {
    __m128i abcd;
    __m128i e;
};

// One block's compression under way: the working state, E for this group of
// four rounds and the next, and the message schedule's last sixteen words.
struct Rounds {
    __m128i abcd;
    __m128i e0;
    __m128i e1;
    __m128i w[4];
};

// Rounds 4 * I to 4 * I + 3, with the message schedule's steps that are due
// then (the usual interleaving of sha1msg1, xor and sha1msg2).
template <int I>
ZOK_SHA_NI void four_rounds(Rounds& r) {
    __m128i& e = I % 2 == 0 ? r.e0 : r.e1;
    __m128i& next = I % 2 == 0 ? r.e1 : r.e0;
    if constexpr (I == 0) {
        e = _mm_add_epi32(e, r.w[0]);
    } else {
        e = _mm_sha1nexte_epu32(e, r.w[I % 4]);
    }
    next = r.abcd;
    if constexpr (I >= 3 && I <= 18) {
        r.w[(I + 1) % 4] = _mm_sha1msg2_epu32(r.w[(I + 1) % 4], r.w[I % 4]);
    }
    r.abcd = _mm_sha1rnds4_epu32(r.abcd, e, I / 5);
    if constexpr (I >= 1 && I <= 16) {
        r.w[(I + 3) % 4] = _mm_sha1msg1_epu32(r.w[(I + 3) % 4], r.w[I % 4]);
    }
    if constexpr (I >= 2 && I <= 17) {
        r.w[(I + 2) % 4] = _mm_xor_si128(r.w[(I + 2) % 4], r.w[I % 4]);
    }
}

template <int... I>
ZOK_SHA_NI void all_rounds(Rounds& a, Rounds& b, std::integer_sequence<int, I...>) {
    ((four_rounds<I>(a), four_rounds<I>(b)), ...);
}

// The message block HMAC-SHA1 compresses after its pad block when the
// message is one digest: the digest, then the padding of 64 + 20 bytes.
ZOK_SHA_NI Rounds digest_block(const Chain& from, const Chain& digest) {
    return {
        from.abcd,
        from.e,
        _mm_setzero_si128(),
        {digest.abcd, _mm_or_si128(digest.e, _mm_set_epi32(0, INT32_MIN, 0, 0)),
         _mm_setzero_si128(), _mm_set_epi32(0, 0, 0, (SHA1_BLOCK_SIZE + SHA1_DIGEST_SIZE) * 8)}};
}

// The states after compressing, from `a_from` and `b_from`, the blocks
// holding the digests `a` and `b`.
ZOK_SHA_NI void compress_digests(const Chain& a_from, Chain& a, const Chain& b_from, Chain& b) {
    Rounds ra = digest_block(a_from, a);
    Rounds rb = digest_block(b_from, b);
    all_rounds(ra, rb, std::make_integer_sequence<int, 20>{});
    a = {_mm_add_epi32(ra.abcd, a_from.abcd), _mm_sha1nexte_epu32(ra.e0, a_from.e)};
    b = {_mm_add_epi32(rb.abcd, b_from.abcd), _mm_sha1nexte_epu32(rb.e0, b_from.e)};
}

ZOK_SHA_NI Chain chain_of(const Sha1State& state) {
    const __m128i abcd = _mm_set_epi32(static_cast<int>(state[0]), static_cast<int>(state[1]),
                                       static_cast<int>(state[2]), static_cast<int>(state[3]));
    return {abcd, _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0)};
}

ZOK_SHA_NI Sha1State state_of(const Chain& chain) {
    return {static_cast<std::uint32_t>(_mm_extract_epi32(chain.abcd, 3)),
            static_cast<std::uint32_t>(_mm_extract_epi32(chain.abcd, 2)),
            static_cast<std::uint32_t>(_mm_extract_epi32(chain.abcd, 1)),
            static_cast<std::uint32_t>(_mm_extract_epi32(chain.abcd, 0)),
            static_cast<std::uint32_t>(_mm_extract_epi32(chain.e, 3))};
}

__attribute__((target("sha,sse4.1"))) void iterate(const Sha1State& inner_state,
                                                   const Sha1State& outer_state,
                                                   std::span<Sha1State, 2> u,
                                                   std::span<Sha1State, 2> sum,
                                                   std::uint32_t iterations) {
    const Chain inner = chain_of(inner_state);
    const Chain outer = chain_of(outer_state);
    Chain a = chain_of(u[0]);
    Chain b = chain_of(u[1]);
    Chain a_sum = chain_of(sum[0]);
    Chain b_sum = chain_of(sum[1]);
    for (std::uint32_t i = 0; i < iterations; ++i) {
        compress_digests(inner, a, inner, b);
        compress_digests(outer, a, outer, b);
        a_sum = {_mm_xor_si128(a_sum.abcd, a.abcd), _mm_xor_si128(a_sum.e, a.e)};
        b_sum = {_mm_xor_si128(b_sum.abcd, b.abcd), _mm_xor_si128(b_sum.e, b.e)};
    }
    u[0] = state_of(a);
    u[1] = state_of(b);
    sum[0] = state_of(a_sum);
    sum[1] = state_of(b_sum);
}

}  // namespace

bool sha1_ni_iterate(const Sha1State& inner, const Sha1State& outer, std::span<Sha1State, 2> u,
                     std::span<Sha1State, 2> sum, std::uint32_t iterations) {
    static const bool available = has_sha_ni();
    if (!available) return false;
    iterate(inner, outer, u, sum, iterations);
    return true;
}

}  // namespace zok

#else

namespace zok {

bool sha1_ni_iterate(const Sha1State&, const Sha1State&, std::span<Sha1State, 2>,
                     std::span<Sha1State, 2>, std::uint32_t) {
    return false;
}

}  // namespace zok

#endif
