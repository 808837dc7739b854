#include "minisign.h"

#include <cstring>
#include <string_view>

#include "base64.h"

namespace nimbrel {

namespace {

constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyBytes = kAlgorithmSize + kKeyIdSize + crypto::kEd25519KeySize;            // 42
constexpr std::size_t kSignatureBytes = kAlgorithmSize + kKeyIdSize + crypto::kEd25519SignatureSize;  // 74
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The line buffers minisign reads a signature file with, each holding one
// byte less than its size: the untrusted comment, the signature's base64
// (its longest text and two bytes), the trusted comment, the global
// signature's base64 likewise.
constexpr std::size_t kCommentBuffer = 1024;
constexpr std::size_t kSignatureLineBuffer = (kSignatureBytes + 2) / 3 * 4 + 1 + 2;
constexpr std::size_t kTrustedCommentBuffer = 8192;
constexpr std::size_t kGlobalLineBuffer = (crypto::kEd25519SignatureSize + 2) / 3 * 4 + 1 + 2;

// The next line as a read with a buffer of capacity bytes takes it: through
// the first LF, or capacity - 1 bytes, or to the end. False at the end.
bool next_line(std::string_view& rest, std::size_t capacity, std::string_view& line) {
    if (rest.empty()) return false;
    std::size_t length = rest.find('\n');
    length = length == std::string_view::npos ? rest.size() : length + 1;
    if (length > capacity - 1) length = capacity - 1;
    line = rest.substr(0, length);
    rest.remove_prefix(length);
    return true;
}

// A line as minisign keeps it: read as a C text (to its first NUL), ended at
// its first CR or LF. True when that text held the LF that ends a whole line.
bool line_text(std::string_view line, std::string_view& text) {
    line = line.substr(0, line.find('\0'));
    const bool whole = !line.empty() && line.back() == '\n';
    text = line.substr(0, line.find_first_of("\r\n"));
    return whole;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// One line of a key's text, without its LF or CR LF.
std::string_view take_key_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
        rest = std::string_view();
        return line;
    }
    rest.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

namespace {

// One key's base64 line.
bool key_from_line(std::string_view line, PublicKey& key) {
    std::uint8_t bytes[kKeyBytes];
    if (line.size() != (kKeyBytes + 2) / 3 * 4 || !base64_decode_exactly(line, bytes, kKeyBytes)) return false;
    if (std::memcmp(bytes, "Ed", kAlgorithmSize) != 0) return false;
    std::memcpy(key.id, bytes + kAlgorithmSize, kKeyIdSize);
    std::memcpy(key.point, bytes + kAlgorithmSize + kKeyIdSize, crypto::kEd25519KeySize);
    return crypto::ed25519_key_usable(key.point);
}

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

bool parse_public_keys(const char* text, std::vector<PublicKey>& keys) {
    keys.clear();
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::string_view line = take_key_line(rest);
        // A CR that ends no line is no line end.
        if (line.find('\r') != std::string_view::npos) return false;
        if (blank_line(line) || starts_with(line, kUntrustedPrefix)) continue;
        PublicKey key;
        if (keys.size() == kMaxPublicKeys || !key_from_line(line, key)) return false;
        keys.push_back(key);
    }
    return !keys.empty();
}

bool parse_signature(const char* bytes, std::size_t size, Signature& signature) {
    std::string_view rest(bytes, size);
    std::string_view line, untrusted, encoded, trusted, global;
    if (!next_line(rest, kCommentBuffer, line) || !line_text(line, untrusted) ||
        !starts_with(untrusted, kUntrustedPrefix)) {
        return false;
    }
    if (!next_line(rest, kSignatureLineBuffer, line) || !line_text(line, encoded)) return false;
    // The prefix is compared before the line is cut at a CR.
    if (!next_line(rest, kTrustedCommentBuffer, line) || !starts_with(line, kTrustedPrefix) ||
        !line_text(line.substr(kTrustedPrefix.size()), trusted)) {
        return false;
    }
    // The last line needs no LF.
    if (!next_line(rest, kGlobalLineBuffer, line)) return false;
    line_text(line, global);

    std::uint8_t decoded[kSignatureBytes];
    if (!base64_decode_exactly(encoded, decoded, kSignatureBytes)) return false;
    if (std::memcmp(decoded, "ED", kAlgorithmSize) == 0) {
        signature.prehashed = true;
    } else if (std::memcmp(decoded, "Ed", kAlgorithmSize) == 0) {
        signature.prehashed = false;
    } else {
        return false;
    }
    if (!base64_decode_exactly(global, signature.global_signature, crypto::kEd25519SignatureSize)) return false;
    std::memcpy(signature.key_id, decoded + kAlgorithmSize, kKeyIdSize);
    std::memcpy(signature.file_signature, decoded + kAlgorithmSize + kKeyIdSize, crypto::kEd25519SignatureSize);
    signature.trusted_comment.assign(trusted.data(), trusted.size());
    return true;
}

bool signature_from_key(const Signature& signature, const PublicKey& key) {
    if (std::memcmp(signature.key_id, key.id, kKeyIdSize) != 0) return false;
    std::string signed_text(reinterpret_cast<const char*>(signature.file_signature), crypto::kEd25519SignatureSize);
    signed_text += signature.trusted_comment;
    return crypto::ed25519_verify(signature.global_signature, reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                  signed_text.size(), key.point);
}

const PublicKey* signing_key(const Signature& signature, const std::vector<PublicKey>& keys) {
    // Two keys may share an id: the one whose global signature verifies is the signer.
    for (const PublicKey& key : keys) {
        if (signature_from_key(signature, key)) return &key;
    }
    return nullptr;
}

SignedFileDigest::SignedFileDigest(const Signature& signature, const PublicKey& key)
    : signature_(signature), key_(key) {
    restart();
}

void SignedFileDigest::restart() {
    if (signature_.prehashed) {
        crypto::blake2b_init(blake2b_);
    } else {
        crypto::sha512_init(sha512_);
        crypto::sha512_update(sha512_, signature_.file_signature, 32);  // R
        crypto::sha512_update(sha512_, key_.point, crypto::kEd25519KeySize);
    }
}

void SignedFileDigest::update(const std::uint8_t* bytes, std::size_t size) {
    if (signature_.prehashed) {
        crypto::blake2b_update(blake2b_, bytes, size);
    } else {
        crypto::sha512_update(sha512_, bytes, size);
    }
}

bool SignedFileDigest::verified() {
    if (signature_.prehashed) {
        std::uint8_t digest[crypto::kBlake2bSize];
        crypto::blake2b_final(blake2b_, digest);
        return crypto::ed25519_verify(signature_.file_signature, digest, sizeof digest, key_.point);
    }
    std::uint8_t digest[crypto::kSha512Size];
    crypto::sha512_final(sha512_, digest);
    return crypto::ed25519_verify_hashed(signature_.file_signature, key_.point, digest);
}

}  // namespace nimbrel
