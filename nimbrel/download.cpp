#include "download.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "console_texts.h"
#include "crypto/sha256.h"
#include "download_address.h"
#include "download_hops.h"
#include "download_resume.h"
#include "download_result.h"
#include "minisign.h"
#include "partial_file.h"
#include "proxy.h"
#include "signature_fetch.h"

namespace nimbrel {

namespace {

// What the saved bytes are checked against before they replace the target:
// at most one of a digest text and a public key.
struct Verification {
    const char* sha256 = nullptr;
    const char* public_key = nullptr;
};

// The digest a caller names, as a body's digest.
class Sha256Digest final : public BodyDigest {
public:
    Sha256Digest() { restart(); }
    void restart() override { sha256_init(context_); }
    void update(const std::uint8_t* bytes, std::size_t size) override { sha256_update(context_, bytes, size); }
    bool matches(const char* text) {
        sha256_final(context_);
        return sha256_matches(context_, text);
    }

private:
    Sha256Context context_;
};

// The download's steps; sent turns true once the first request has gone out.
std::int32_t run_download(const char* url, const char* save_path, nimbrel_progress_callback progress,
                          const Verification& check, const Settings& values, bool& sent) {
    const TlsMode tls = tls_mode(values);
    Hop hop;
    const bool sendable = make_hop(hop, url, values, tls);
    std::printf(texts::kPortLine, hop.route.announced_port);
    std::fflush(stdout);

    // Refuse what cannot be sent or saved safely before anything is sent.
    if (!sendable) return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    const char* file_name = hop.route.file_name.c_str();
    if (save_path[0] == '\0' || (names_folder(save_path) && !file_name_acceptable(file_name))) {
        return traced(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    if (check.sha256 != nullptr && !sha256_text_valid(check.sha256)) {
        return traced(texts::kDigestInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    PublicKey key;
    Hop signature_hop;
    if (check.public_key != nullptr) {
        if (!parse_public_key(check.public_key, key)) return traced(texts::kKeyInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
        if (!make_hop(signature_hop, signature_address(url), values, tls)) {
            return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
        }
    }
    const std::string target = download_target_path(save_path, file_name);
    if (!target_name_fits(target)) return traced(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    if (partial_file_path(target, std::string(kPartialSuffixDigits, '0')).size() >= kFixedTextSize) {
        return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    // A tls setting that is neither on nor off fetches no https address, and
    // a proxy that cannot be used fetches nothing: each connects nowhere.
    if (hop.route.blocked || hop.proxy.kind == ProxyRoute::Kind::unusable) {
        return traced(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }

    // A signature comes first, in memory: one that cannot be the key's ends
    // the call before the file is asked for.
    Signature signature;
    if (check.public_key != nullptr) {
        std::string bytes;
        const std::int32_t fetched = fetch_signature(signature_hop, values, bytes, sent);
        if (fetched != NIMBREL_DOWNLOAD_OK) return fetched;
        if (!parse_signature(bytes.data(), bytes.size(), signature) || !signature_from_key(signature, key)) {
            return traced(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
        }
    }

    // Each hop of a redirect is fetched as the first address is; once a
    // request has gone out, a hop that fails makes the download incomplete.
    PartialFile partial;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ResponseReader> reader;
    const std::int32_t reached = follow_redirects(hop, values, connection, reader, &partial, target, sent);
    if (reached != NIMBREL_DOWNLOAD_OK) return reached;
    if (!response_acceptable(reader->head())) return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);

    std::optional<Sha256Digest> sha256;
    std::optional<SignedFileDigest> signed_file;
    BodyDigest* digest = nullptr;
    if (check.sha256 != nullptr) digest = &sha256.emplace();
    if (check.public_key != nullptr) digest = &signed_file.emplace(signature, key);
    const std::int32_t transferred = transfer_body(hop, connection, reader, partial, digest, progress);
    if (transferred != NIMBREL_DOWNLOAD_OK) return transferred;
    // On a mismatch the partial file goes with the call: the target stays as it was.
    if (sha256 && !sha256->matches(check.sha256)) {
        return traced(texts::kDigestMismatch, NIMBREL_DOWNLOAD_DIGEST_MISMATCH);
    }
    if (signed_file && !signed_file->verified()) {
        return traced(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
    }
    if (!partial.close() || !partial.commit(target)) {
        return traced(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
    }
    return NIMBREL_DOWNLOAD_OK;
}

std::int32_t download_checked(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const Verification& check, const Settings& values) {
    bool sent = false;
    try {
        return run_download(url, save_path, progress, check, values, sent);
    } catch (const std::bad_alloc&) {
        // Whatever was held has been released, the partial file removed.
        return traced(sent ? texts::kDownloadIncomplete : texts::kAddressInvalid,
                      sent ? NIMBREL_DOWNLOAD_INCOMPLETE : NIMBREL_DOWNLOAD_NOT_SENT);
    }
}

}  // namespace

std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256, const Settings& values) {
    Verification check;
    check.sha256 = sha256;
    return download_checked(url, save_path, progress, check, values);
}

std::int32_t download_signed_to_file(const char* url, const char* save_path, const char* public_key,
                                     nimbrel_progress_callback progress, const Settings& values) {
    Verification check;
    check.public_key = public_key;
    return download_checked(url, save_path, progress, check, values);
}

}  // namespace nimbrel
