// Public keys and detached signatures in minisign's formats, read as
// `minisign -V` reads them, and the checks of a file against them.
//
// A signature file has four lines: "untrusted comment: ...", the base64 of
// the algorithm ("ED": Ed25519 over the file's BLAKE2b-512, "Ed": over the
// file itself), the key id and the signature; "trusted comment: ...", and
// the base64 of the global signature over the signature and the trusted
// comment's text. What follows the fourth line is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "body_digest.h"
#include "crypto/blake2b.h"
#include "crypto/ed25519.h"
#include "crypto/sha512.h"

namespace nimbrel {

constexpr std::size_t kKeyIdSize = 8;
// A signature file longer than this is not one.
constexpr std::size_t kMaxSignatureFileSize = 8 * 1024;
// The keys one call may be given: a publisher's current ones during a changeover.
constexpr std::size_t kMaxPublicKeys = 8;

struct PublicKey {
    std::uint8_t id[kKeyIdSize];
    std::uint8_t point[crypto::kEd25519KeySize];
};

struct Signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 of the file
    std::uint8_t key_id[kKeyIdSize];
    std::uint8_t file_signature[crypto::kEd25519SignatureSize];
    std::string trusted_comment;
    std::uint8_t global_signature[crypto::kEd25519SignatureSize];
};

// Keys as `minisign -G` writes them, one to kMaxPublicKeys of them, one a
// line: each its base64 line alone or the .pub file's text (an "untrusted
// comment:" line, then that line); blank lines and "untrusted comment:"
// lines between them are skipped; LF or CR LF at the ends of lines. Every
// key must be "Ed" and a point of the curve that signatures can be checked
// with: one that is not refuses them all.
bool parse_public_keys(const char* text, std::vector<PublicKey>& keys);

// A signature file's bytes, accepted exactly where minisign accepts them.
bool parse_signature(const char* bytes, std::size_t size, Signature& signature);

// The key made the signature (its id is the key's) and the global signature
// over it and its trusted comment: what can be known before the file comes.
bool signature_from_key(const Signature& signature, const PublicKey& key);

// The key among keys that made the signature (its id picks it, and its
// global signature verifies), or null.
const PublicKey* signing_key(const Signature& signature, const std::vector<PublicKey>& keys);

// A signature's file hashed as it arrives; verified() once it is whole.
class SignedFileDigest final : public BodyDigest {
public:
    SignedFileDigest(const Signature& signature, const PublicKey& key);
    void restart() override;
    void update(const std::uint8_t* bytes, std::size_t size) override;
    // The file's signature verifies for what was given since the last restart.
    bool verified();

private:
    const Signature& signature_;
    const PublicKey& key_;
    crypto::Blake2bContext blake2b_;
    crypto::Sha512Context sha512_;  // the legacy form: SHA-512(R || A || file) as Ed25519 takes it
};

}  // namespace nimbrel
