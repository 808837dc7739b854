#include "download.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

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
#include "statement.h"
#include "update_check.h"

namespace nimbrel {

namespace {

// What a call asks for: the file at url saved at save_path, and what its
// bytes are checked against before they replace the target (at most one of
// a digest and public keys); with current_version, download_update's call.
struct Call {
    const char* url = nullptr;
    const char* save_path = nullptr;
    nimbrel_progress_callback progress = nullptr;
    const char* sha256 = nullptr;
    const char* public_keys = nullptr;
    const char* current_version = nullptr;
    nimbrel_update_progress update_progress = nullptr;
    void* context = nullptr;

    bool update() const { return current_version != nullptr; }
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

// The release a signature's statement names, judged against the call: its
// file must be the address's, its version newer than the one running.
std::int32_t judge_statement(const Signature& signature, const Call& call, Statement& statement) {
    if (!read_statement(signature.trusted_comment, statement) || statement.file != address_file_name(call.url)) {
        return traced(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
    }
    if (compare_versions(call.current_version, statement.version.c_str()) != -1) {
        return traced(texts::kNotNewer, NIMBREL_DOWNLOAD_NOT_NEWER);
    }
    return NIMBREL_DOWNLOAD_OK;
}

// The download's steps; sent turns true once the first request has gone out.
std::int32_t run_download(const Call& call, const Settings& values, bool& sent) {
    const PathText text = call.update() ? PathText::utf8 : PathText::ansi;
    Hop hop;
    hop.rules = call.update() ? RouteRules::download_update : RouteRules::download_file;
    const bool sendable = make_hop(hop, call.url, values);
    std::printf(texts::kPortLine, hop.route.announced_port);
    std::fflush(stdout);

    // Refuse what cannot be sent or saved safely before anything is sent.
    if (!sendable) return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    // download_update saves a folder's file under the name its statement must give: the address's, decoded.
    const std::string file_name = call.update() ? address_file_name(call.url) : hop.route.file_name;
    const bool folder = names_folder(call.save_path);
    if (call.save_path[0] == '\0' || !platform::path_readable(call.save_path, text) ||
        (folder && !file_name_acceptable(file_name.c_str(), text))) {
        return traced(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    if (call.sha256 != nullptr && !sha256_text_valid(call.sha256)) {
        return traced(texts::kDigestInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    std::vector<PublicKey> keys;
    Hop signature_hop;
    signature_hop.rules = hop.rules;
    if (call.public_keys != nullptr) {
        if (!parse_public_keys(call.public_keys, keys)) return traced(texts::kKeyInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
        if (!make_hop(signature_hop, signature_address(call.url), values)) {
            return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
        }
    }
    const std::string target = download_target_path(call.save_path, file_name.c_str());
    if (!target_name_fits(target)) return traced(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    if (partial_file_path(target, std::string(kPartialSuffixDigits, '0'), text).size() >= kFixedTextSize) {
        return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    // A tls setting that is neither on nor off fetches no https address, an
    // address of another scheme is fetched by download_update by no means,
    // and a proxy that cannot be used fetches nothing: each connects nowhere.
    if (hop.route.blocked || hop.proxy.kind == ProxyRoute::Kind::unusable) {
        return traced(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }

    // A signature comes first, in memory: one that cannot be a key's, or
    // whose statement names another release, ends the call before the file
    // is asked for.
    Signature signature;
    const PublicKey* key = nullptr;
    Statement statement;
    if (call.public_keys != nullptr) {
        std::string bytes;
        const std::int32_t fetched = fetch_signature(signature_hop, values, bytes, sent);
        if (fetched != NIMBREL_DOWNLOAD_OK) return fetched;
        if (parse_signature(bytes.data(), bytes.size(), signature)) key = signing_key(signature, keys);
        if (key == nullptr) return traced(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
        if (call.update()) {
            const std::int32_t judged = judge_statement(signature, call, statement);
            if (judged != NIMBREL_DOWNLOAD_OK) return judged;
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
    BodyRules body;
    body.progress = call.progress;
    if (call.sha256 != nullptr) body.digest = &sha256.emplace();
    if (key != nullptr) body.digest = &signed_file.emplace(signature, *key);
    if (call.update()) {
        body.exact_size = true;
        body.size = statement.size;
        body.update_progress = call.update_progress;
        body.context = call.context;
    }
    const std::int32_t transferred = transfer_body(hop, connection, reader, partial, body);
    if (transferred != NIMBREL_DOWNLOAD_OK) return transferred;
    // On a mismatch the partial file goes with the call: the target stays as it was.
    if (sha256 && !sha256->matches(call.sha256)) {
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

std::int32_t download_checked(const Call& call, const Settings& values) {
    bool sent = false;
    try {
        return run_download(call, values, sent);
    } catch (const std::bad_alloc&) {
        // Whatever was held has been released, the partial file removed.
        return traced(sent ? texts::kDownloadIncomplete : texts::kAddressInvalid,
                      sent ? NIMBREL_DOWNLOAD_INCOMPLETE : NIMBREL_DOWNLOAD_NOT_SENT);
    }
}

}  // namespace

std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256, const Settings& values) {
    Call call;
    call.url = url;
    call.save_path = save_path;
    call.progress = progress;
    call.sha256 = sha256;
    return download_checked(call, values);
}

std::int32_t download_signed_to_file(const char* url, const char* save_path, const char* public_keys,
                                     nimbrel_progress_callback progress, const Settings& values) {
    Call call;
    call.url = url;
    call.save_path = save_path;
    call.progress = progress;
    call.public_keys = public_keys;
    return download_checked(call, values);
}

std::int32_t download_release(const char* url, const char* save_path, const char* public_keys,
                              const char* current_version, nimbrel_update_progress progress, void* context,
                              const Settings& values) {
    Call call;
    call.url = url;
    call.save_path = save_path;
    call.public_keys = public_keys;
    call.current_version = current_version;
    call.update_progress = progress;
    call.context = context;
    return download_checked(call, values);
}

}  // namespace nimbrel
