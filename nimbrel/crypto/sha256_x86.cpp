// SHA-256 compression with the x86 SHA extensions (sha256rnds2, sha256msg1,
// sha256msg2, with SSE4.1 and SSSE3), for processors that have them; the
// functions carry their own target, so the rest of the library is built
// for any x86 processor, and the choice is made once, at run time.
#include "sha256_compress.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace nimbrel {

namespace {

// The 128-bit values may be spilled to the stack with aligned moves; a
// 32-bit caller on Windows promises only 4-byte alignment, so the function
// aligns its own frame there.
#if defined(__i386__)
#define NIMBREL_ALIGNED_FRAME __attribute__((force_align_arg_pointer))
#else
#define NIMBREL_ALIGNED_FRAME
#endif

// The state is kept as the instructions want it: ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) NIMBREL_ALIGNED_FRAME void compress_with_sha_instructions(
    std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i swapped = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);  // CDAB
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);     // EFGH
    __m128i abef = _mm_alignr_epi8(swapped, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, swapped, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i message[4];
        // Unrolled, so that the four message vectors stay in registers.
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i& words = message[group % 4];
            if (group < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                                         byte_swap);
            }
            __m128i sum = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256RoundConstants[4 * group])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
            if (group >= 3 && group < 15) {
                // The next group's words, from the last four groups'.
                __m128i& next = message[(group + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(words, message[(group + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, words);
            }
            sum = _mm_shuffle_epi32(sum, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
            if (group >= 1 && group < 13) {
                __m128i& previous = message[(group + 3) % 4];
                previous = _mm_sha256msg1_epu32(previous, words);
            }
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));  // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));     // HGFE
}

bool processor_has_sha_instructions() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

}  // namespace

Sha256Compress sha256_processor_compress() {
    static const Sha256Compress chosen = processor_has_sha_instructions() ? compress_with_sha_instructions : nullptr;
    return chosen;
}

}  // namespace nimbrel

#else

namespace nimbrel {
Sha256Compress sha256_processor_compress() { return nullptr; }
}  // namespace nimbrel

#endif
