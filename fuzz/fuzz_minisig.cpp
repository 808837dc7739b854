// The signature-file reader accepts exactly what minisign's reader accepts,
// and reads the same fields. The reference here reads the bytes as minisign
// does: fgets into buffers of its sizes from a stream over them, its trim
// (every CR and LF cut, "whole" only when an LF was seen), the prefixes
// compared with strncmp, and base64 through libsodium once the bits a short
// last group leaves over (which minisign does not look at) are cleared.
// Key texts are read too, and a key the reader takes decodes to a point.
#include <sodium.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "minisign.h"
#include "statement.h"

namespace {

bool trim(char* text) {
    bool whole = false;
    for (std::size_t i = std::strlen(text); i-- > 0;) {
        if (text[i] == '\n') {
            text[i] = 0;
            whole = true;
        } else if (text[i] == '\r') {
            text[i] = 0;
        }
    }
    return whole;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool decode(const char* text, std::uint8_t* out, std::size_t expected) {
    std::string copy(text);
    // libsodium's decoder takes some bytes above 0x7f for letters; minisign takes none.
    if (copy.find_first_not_of(std::string(kAlphabet) + "=") != std::string::npos) return false;
    // Clear the bits the last group does not use.
    if (copy.size() >= 4 && copy.size() % 4 == 0) {
        const std::size_t last = copy.size() - 4;
        if (copy[last + 3] == '=') {
            const std::size_t kept = copy[last + 2] == '=' ? 1 : 2;  // characters holding the unused bits
            const char* where = std::strchr(kAlphabet, copy[last + kept]);
            if (where != nullptr && *where != '\0') {
                const unsigned value = static_cast<unsigned>(where - kAlphabet) & (kept == 1 ? 0x30u : 0x3cu);
                copy[last + kept] = kAlphabet[value];
            }
        }
    }
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, expected, copy.data(), copy.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return end == copy.data() + copy.size() && length == expected;
}

bool reference(const std::uint8_t* data, std::size_t size, nimbrel::Signature& out) {
    if (size == 0) return false;  // fmemopen wants a buffer; nothing would be read anyway
    FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (stream == nullptr) return false;
    char comment[1024];
    char signature_text[103];
    char trusted[8192];
    char global_text[91];
    bool ok = std::fgets(comment, sizeof comment, stream) != nullptr && trim(comment) &&
              std::strncmp(comment, "untrusted comment: ", 19) == 0 &&
              std::fgets(signature_text, sizeof signature_text, stream) != nullptr && trim(signature_text) &&
              std::fgets(trusted, sizeof trusted, stream) != nullptr &&
              std::strncmp(trusted, "trusted comment: ", 17) == 0;
    if (ok) {
        std::memmove(trusted, trusted + 17, std::strlen(trusted + 17) + 1);
        ok = trim(trusted) && std::fgets(global_text, sizeof global_text, stream) != nullptr;
    }
    std::fclose(stream);
    if (!ok) return false;
    trim(global_text);
    std::uint8_t decoded[74];
    if (!decode(signature_text, decoded, sizeof decoded)) return false;
    if (std::memcmp(decoded, "ED", 2) == 0) {
        out.prehashed = true;
    } else if (std::memcmp(decoded, "Ed", 2) == 0) {
        out.prehashed = false;
    } else {
        return false;
    }
    if (!decode(global_text, out.global_signature, 64)) return false;
    std::memcpy(out.key_id, decoded + 2, 8);
    std::memcpy(out.file_signature, decoded + 10, 64);
    out.trusted_comment = trusted;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) return 0;
    nimbrel::Signature ours, expected;
    const bool parsed = nimbrel::parse_signature(reinterpret_cast<const char*>(data), size, ours);
    const bool accepted = reference(data, size, expected);
    assert(parsed == accepted);
    if (parsed) {
        assert(ours.prehashed == expected.prehashed);
        assert(std::memcmp(ours.key_id, expected.key_id, 8) == 0);
        assert(std::memcmp(ours.file_signature, expected.file_signature, 64) == 0);
        assert(ours.trusted_comment == expected.trusted_comment);
        assert(std::memcmp(ours.global_signature, expected.global_signature, 64) == 0);
    }
    // The same bytes as keys' text: keys that are taken are usable, at most eight of them.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    std::vector<nimbrel::PublicKey> keys;
    if (nimbrel::parse_public_keys(text.c_str(), keys)) {
        assert(!keys.empty() && keys.size() <= nimbrel::kMaxPublicKeys);
        for (const nimbrel::PublicKey& key : keys) assert(nimbrel::crypto::ed25519_key_usable(key.point));
    }
    // A trusted comment as a statement, against a reading of its own here: blank-separated
    // words, the three fields each once and non-empty, version at most 31 bytes, size digits
    // up to 2^53.
    const std::string comment = parsed ? ours.trusted_comment : text;
    nimbrel::Statement statement;
    const bool stated = nimbrel::read_statement(comment, statement);
    std::map<std::string, std::vector<std::string>> fields;
    std::size_t at = 0;
    while (at < comment.size()) {
        const std::size_t end = std::min(comment.find_first_of(" \t", at), comment.size());
        const std::string word = comment.substr(at, end - at);
        const std::size_t colon = word.find(':');
        if (colon != std::string::npos) fields[word.substr(0, colon)].push_back(word.substr(colon + 1));
        at = end + 1;
    }
    auto one = [&fields](const char* name, std::string& value) {
        if (fields[name].size() != 1 || fields[name][0].empty()) return false;
        value = fields[name][0];
        return true;
    };
    std::string file, version, size_text;
    bool expected_stated = one("file", file) && one("version", version) && one("size", size_text) &&
                           version.size() <= 31 && size_text.size() <= 16 &&
                           size_text.find_first_not_of("0123456789") == std::string::npos;
    if (expected_stated) expected_stated = std::stoull(size_text) <= (std::uint64_t(1) << 53);
    assert(stated == expected_stated);
    if (stated) assert(statement.file == file && statement.version == version && statement.size == std::stoull(size_text));
    return 0;
}
