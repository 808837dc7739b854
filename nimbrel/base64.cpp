/*
 * Encodes bytes as padded base64 and decodes it back. Both public decoders go through one internal
 * decode, which checks each group of four characters and writes into the caller's buffer up to a
 * bound. base64_decode_exactly succeeds only when the decoded count equals size. base64_decode
 * sizes a string for the most bytes the text could hold, then trims it to what was written.
 */
#include "base64.h"

namespace nimbrel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Pad and none both lie above 63, so value_of's result can never be mistaken for a base64 digit.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kNone = 65;

std::uint8_t value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPad;
    return kNone;
}

// Decodes into out (at most limit bytes); the count, or -1.
long decode(std::string_view text, std::uint8_t* out, std::size_t limit) {
    // Empty text is rejected, so zero bytes can never decode successfully.
    if (text.empty() || text.size() % 4 != 0) return -1;
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        std::uint8_t v[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = value_of(static_cast<unsigned char>(text[at + i]));
            if (v[i] == kNone) return -1;
        }
        const bool last = at + 4 == text.size();
        const bool padded = v[0] == kPad || v[1] == kPad || v[2] == kPad || v[3] == kPad;
        // Padding may appear only in the last group, at places three and four, and place four must
        // be padded whenever place three is: "QQ==" and "QUI=" pass, "Q=A=" fails.
        if (padded && (!last || v[0] == kPad || v[1] == kPad || v[3] != kPad)) return -1;
        const std::size_t bytes = !padded ? 3 : v[2] == kPad ? 1 : 2;
        // The bound is checked before any byte is written, so out is never written past limit.
        if (written + bytes > limit) return -1;
        // Masking with 63 turns a pad (64) into zero bits; a short group's leftover bits are
        // shifted out of the bytes kept.
        const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                   (static_cast<std::uint32_t>(v[2] & 63) << 6) | (v[3] & 63);
        out[written++] = static_cast<std::uint8_t>(bits >> 16);
        if (bytes > 1) out[written++] = static_cast<std::uint8_t>(bits >> 8);
        if (bytes > 2) out[written++] = static_cast<std::uint8_t>(bits);
    }
    return static_cast<long>(written);
}

}  // namespace

std::string base64_encoded(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    // Every group of up to three bytes becomes four characters: 4 bytes reserve (6 / 3) * 4 = 8.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t at = 0; at < size; at += 3) {
        const std::size_t left = size - at;
        const std::uint32_t bits = (static_cast<std::uint32_t>(bytes[at]) << 16) |
                                   (left > 1 ? static_cast<std::uint32_t>(bytes[at + 1]) << 8 : 0) |
                                   (left > 2 ? bytes[at + 2] : 0);
        text += kAlphabet[bits >> 18];
        text += kAlphabet[(bits >> 12) & 63];
        // A final group of one byte ends in "==", and one of two bytes ends in "=".
        text += left > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[bits & 63] : '=';
    }
    return text;
}

bool base64_decode_exactly(std::string_view text, std::uint8_t* out, std::size_t size) {
    return decode(text, out, size) == static_cast<long>(size);
}

bool base64_decode(std::string_view text, std::string& bytes) {
    bytes.assign(text.size() / 4 * 3, '\0');
    const long written = decode(text, reinterpret_cast<std::uint8_t*>(&bytes[0]), bytes.size());
    if (written < 0) return false;
    bytes.resize(static_cast<std::size_t>(written));
    return true;
}

}  // namespace nimbrel
