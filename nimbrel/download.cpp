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
#include "download_patch.h"
#include "download_resume.h"
#include "download_result.h"
#include "failure.h"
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
    // Once matches was asked.
    std::string hex() const { return sha256_digest_hex(context_); }

private:
    Sha256Context context_;
};

// A key id as minisign prints it: 16 hexadecimal digits, its bytes last first.
std::string key_id_text(const std::uint8_t (&id)[kKeyIdSize]) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = kKeyIdSize; i-- > 0;) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 15];
    }
    return text;
}

// The release a signature's statement names, judged against the call: its
// file must be the address's, its version newer than the one running.
std::int32_t judge_statement(const Signature& signature, const Call& call, Statement& statement) {
    if (!read_statement(signature.trusted_comment, statement)) {
        return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                      "the signature's trusted comment is no statement of a release: file, version and size must "
                      "each be there once (file:NAME version:V size:N)");
    }
    const std::string expected = address_file_name(call.url);
    if (statement.file != expected) {
        return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                      "the signature is of " + statement.file + ", not of " + expected + ", the address's file");
    }
    if (compare_versions(call.current_version, statement.version.c_str()) != -1) {
        return failed(texts::kNotNewer, NIMBREL_DOWNLOAD_NOT_NEWER,
                      "the release signed is version " + statement.version + ", not newer than " +
                          call.current_version);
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
    if (!sendable) {
        return failed(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                      "the address cannot be sent: it needs \"//\" and a host, no blank, control byte or user part, "
                      "and a request target of at most 8000 bytes");
    }
    // download_update saves a folder's file under the name its statement must give: the address's, decoded.
    const std::string file_name = call.update() ? address_file_name(call.url) : hop.route.file_name;
    const bool folder = names_folder(call.save_path);
    if (call.save_path[0] == '\0') {
        return failed(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT, "the save path is empty");
    }
    if (!platform::path_readable(call.save_path, text)) {
        return failed(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                      call.update() ? "the save path is not UTF-8" : "the save path does not convert to a path");
    }
    if (folder && !file_name_acceptable(file_name.c_str(), text)) {
        return failed(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                      "the address's file name \"" + file_name.substr(0, 64) +
                          "\" cannot be saved in a folder: it is empty, too long, or holds what a Windows folder "
                          "cannot hold");
    }
    if (call.sha256 != nullptr && !sha256_text_valid(call.sha256)) {
        return failed(texts::kDigestInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                      "the digest given is not 64 hexadecimal digits");
    }
    std::vector<PublicKey> keys;
    Hop signature_hop;
    signature_hop.rules = hop.rules;
    if (call.public_keys != nullptr) {
        if (!parse_public_keys(call.public_keys, keys)) {
            return failed(texts::kKeyInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                          "the public keys are not 1 to 8 minisign Ed25519 keys that can verify a signature");
        }
        if (!make_hop(signature_hop, signature_address(call.url), values)) {
            return failed(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                          "the signature's address is longer than a request can be");
        }
    }
    const std::string target = download_target_path(call.save_path, file_name.c_str());
    if (!target_name_fits(target)) {
        return failed(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                      "the target's name is longer than 255 bytes");
    }
    if (partial_file_path(target, std::string(kPartialSuffixDigits, '0'), text).size() >= kFixedTextSize) {
        return failed(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT,
                      "the target's path is longer than 1000 bytes with its partial file's suffix");
    }
    // A tls setting that is neither on nor off fetches no https address, an
    // address of another scheme is fetched by download_update by no means,
    // and a proxy that cannot be used fetches nothing: each connects nowhere.
    if (hop.route.blocked) {
        return failed(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT,
                      call.update() ? "the address is neither http:// nor https://"
                                    : "the tls setting is neither on nor off: no https address is fetched");
    }
    if (hop.proxy.kind == ProxyRoute::Kind::unusable) {
        return failed(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT,
                      "the proxy setting (or the system's proxy) cannot be used: nothing is fetched without it");
    }

    // A signature comes first, in memory: one that cannot be a key's, or whose
    // statement names another release, ends the call before the file is asked for.
    Signature signature;
    const PublicKey* key = nullptr;
    Statement statement;
    std::uint64_t told_by_patch = 0;  // the callback's last value, when a patch was tried
    if (call.public_keys != nullptr) {
        std::string bytes;
        const std::int32_t fetched = fetch_signature(signature_hop, values, bytes, sent);
        if (fetched != NIMBREL_DOWNLOAD_OK) return fetched;
        const std::string where = failure::address_shown(signature_hop.address);
        if (!parse_signature(bytes.data(), bytes.size(), signature)) {
            return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                          "the signature at " + where + " is not a minisign signature file");
        }
        key = signing_key(signature, keys);
        if (key == nullptr) {
            return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                          "the signature at " + where + " is by key " + key_id_text(signature.key_id) +
                              ", not one of the keys given (or its trusted comment was changed)");
        }
        if (call.update()) {
            const std::int32_t judged = judge_statement(signature, call, statement);
            if (judged != NIMBREL_DOWNLOAD_OK) return judged;
            // Over an installed release a patch is asked for first; the whole file is the fallback.
            const PatchCall patch{call.url, target, text, &signature, key, &statement, call.update_progress,
                                  call.context};
            const std::int32_t patched = update_by_patch(patch, values, sent, told_by_patch);
            if (patched != kPatchNotTaken) return patched;
        }
    }

    // Each hop of a redirect is fetched as the first address is; once a
    // request has gone out, a hop that fails makes the download incomplete.
    PartialFile partial;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ResponseReader> reader;
    const std::int32_t reached = follow_redirects(hop, values, connection, reader, &partial, target, sent);
    if (reached != NIMBREL_DOWNLOAD_OK) return reached;
    if (!response_acceptable(reader->head())) {
        return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE, answer_sentence(hop, reader->head()));
    }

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
        body.told_before = told_by_patch;
    }
    const std::int32_t transferred = transfer_body(hop, connection, reader, partial, body);
    if (transferred != NIMBREL_DOWNLOAD_OK) return transferred;
    // On a mismatch the partial file goes with the call: the target stays as it was.
    if (sha256 && !sha256->matches(call.sha256)) {
        return failed(texts::kDigestMismatch, NIMBREL_DOWNLOAD_DIGEST_MISMATCH,
                      "the file's SHA-256 is not the one given: it is " + sha256->hex());
    }
    if (signed_file && !signed_file->verified()) {
        return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                      "the signature by key " + key_id_text(signature.key_id) +
                          " does not verify for the file received");
    }
    if (!partial.close()) {
        return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                      "the file's data could not be put on the disk beside " + target + ": " +
                          platform::last_error_text());
    }
    if (!partial.commit(target)) {
        return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                      "the file could not be moved to " + target + " (or its folder not synced): " +
                          platform::last_error_text());
    }
    return NIMBREL_DOWNLOAD_OK;
}

std::int32_t download_checked(const Call& call, const Settings& values) {
    bool sent = false;
    try {
        return run_download(call, values, sent);
    } catch (const std::bad_alloc&) {
        // Whatever was held has been released, the partial file removed.
        return failed(sent ? texts::kDownloadIncomplete : texts::kAddressInvalid,
                      sent ? NIMBREL_DOWNLOAD_INCOMPLETE : NIMBREL_DOWNLOAD_NOT_SENT, "memory ran out");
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
