// Keys and minisign signatures made with libsodium, in minisign's formats,
// for the signed and update downloads' tests.
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>

#include "download_fixture.h"

namespace signer {

// sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so the last
// character is dropped after encoding.
inline std::string base64(const std::string& bytes) {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// Returns a detached signature of crypto_sign_BYTES raw bytes over the message.
inline std::string raw_signature(const std::string& message, const unsigned char* secret) {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

// A key pair and what minisign would write with it.
struct Signer {
    unsigned char point[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    // Eight random bytes naming the key, written into both the key line and the signatures.
    std::string id;

    Signer() {
        // sodium_init returns a negative value only on failure; calling it again in each Signer
        // does no harm.
        if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
        crypto_sign_keypair(point, secret);
        id.resize(8);
        randombytes_buf(&id[0], id.size());
    }
    // The public key record is the two bytes Ed, the 8-byte id and the 32-byte public key: 42
    // bytes, encoded in base64.
    std::string key_line() const { return base64("Ed" + id + std::string(reinterpret_cast<const char*>(point), 32)); }
    // line_end lets a test write the file with \r\n instead of \n.
    std::string pub_file(const char* line_end = "\n") const {
        return std::string("untrusted comment: minisign public key ") + line_end + key_line() + line_end;
    }
    // The four lines of a signature of file; prehashed is minisign's default.
    struct Parts {
        std::string algorithm_and_id;
        std::string file_signature;
        std::string trusted_comment;
        std::string global_signature;
    };
    Parts parts(const std::string& file, bool prehashed = true, const std::string& comment = "timestamp:1765960000") const {
        std::string message = file;
        // Prehashed signing signs the 64-byte crypto_generichash digest of the file and marks it
        // ED; otherwise the file itself is signed and marked Ed.
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                               nullptr, 0);
            message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        Parts p;
        p.algorithm_and_id = (prehashed ? "ED" : "Ed") + id;
        p.file_signature = raw_signature(message, secret);
        p.trusted_comment = comment;
        // The global signature covers the file signature followed by the trusted comment, so
        // changing the comment breaks it.
        p.global_signature = raw_signature(p.file_signature + comment, secret);
        return p;
    }
    // Builds four lines: the untrusted comment, base64 of the algorithm, id and file signature,
    // the trusted comment, and base64 of the global signature.
    static std::string text(const Parts& p, const char* line_end = "\n") {
        return std::string("untrusted comment: signature from minisign secret key") + line_end +
               base64(p.algorithm_and_id + p.file_signature) + line_end + "trusted comment: " + p.trusted_comment +
               line_end + base64(p.global_signature) + line_end;
    }
    std::string sign(const std::string& file, bool prehashed = true) const { return text(parts(file, prehashed)); }
    // A signature whose trusted comment is the statement given.
    std::string sign_stating(const std::string& file, const std::string& statement) const {
        return text(parts(file, true, statement));
    }
    // Another key under this one's id: a different secret, the same key id.
    Signer impostor() const {
        Signer other;
        other.id = id;
        return other;
    }
};

// An HTTP reply whose Content-Length matches the body exactly.
inline std::string answer(const std::string& body) {
    return download_fixture::http_header("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

inline std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    // Deterministic bytes: byte 0 is 17 and byte 1 is 148. Because 131 is odd, every 256
    // consecutive bytes take all 256 values.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 17) % 256);
    return body;
}

}  // namespace signer
