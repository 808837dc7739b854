// The library's SHA-256 over 256 MiB in memory, in each of its forms: the
// processor's SHA instructions (where it has them) and the portable code.
// Prints "sha256 FORM: SECONDS s MB/s" per form. Built with the tests' build of
// the library, which can be told to use the portable form.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/sha256.h"
#include "crypto/sha256_compress.h"

namespace {

double seconds_for(const std::vector<std::uint8_t>& bytes) {
    nimbrel::Sha256Context context;
    const auto started = std::chrono::steady_clock::now();
    nimbrel::sha256_init(context);
    // In the download's own pieces of at most 1023 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += 1023) {
        nimbrel::sha256_update(context, bytes.data() + at, std::min<std::size_t>(1023, bytes.size() - at));
    }
    nimbrel::sha256_final(context);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return took.count();
}

}  // namespace

int main() {
    std::vector<std::uint8_t> bytes(256u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (bool portable : {false, true}) {
        if (!portable && nimbrel::sha256_processor_compress() == nullptr) continue;
        nimbrel::testing::use_portable_sha256(portable);
        const double seconds = seconds_for(bytes);
        std::printf("sha256 %s: %.4f s %.0f MB/s\n", portable ? "portable" : "processor", seconds,
                    static_cast<double>(bytes.size()) / seconds / 1e6);
    }
    return 0;
}
