#include "download.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "ascii_text.h"
#include "connection.h"
#include "console_texts.h"
#include "platform/platform.h"
#include "proxy.h"
#include "response_reader.h"
#include "minisign.h"
#include "crypto/sha256.h"
#include "url_reference.h"

namespace nimbrel {

namespace {

constexpr int kMaxRedirects = 10;  // followed in one call; the next one fails it
constexpr int kMaxResumes = 5;     // of one body in one call

// What the saved bytes are checked against before they replace the target:
// at most one of a digest text and a public key.
struct Verification {
    const char* sha256 = nullptr;
    const char* public_key = nullptr;
};

// Writes a failure's trace text and gives its result.
std::int32_t traced(const char* text, std::int32_t result) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    return result;
}

const char* connect_failure_text(ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::startup_failed:
            return texts::kStartupFailed;
        case ConnectOutcome::resolve_failed:
            return texts::kResolveFailed;
        case ConnectOutcome::socket_failed:
            return texts::kSocketFailed;
        case ConnectOutcome::certificate_invalid:
            return texts::kCertificateInvalid;
        case ConnectOutcome::connected:
        case ConnectOutcome::address_unexpected:
        case ConnectOutcome::connect_failed:
        case ConnectOutcome::tls_failed:
            break;
    }
    return texts::kConnectFailed;
}

ProxyRoute proxy_for(const Settings& values, const char* url, const DownloadRoute& route) {
    return choose_proxy(values, url, is_https(url), host_name(route.host_text));
}

// The request for a hop: the whole address as its target when a proxy
// forwards it, the origin form otherwise (a tunnel's too).
bool build_hop_request(std::string& request, const char* url, const DownloadRoute& route,
                       const ProxyRoute& proxy) {
    if (proxy.through_proxy() && !route.tls) {
        return build_download_request(request, url, forwarded_host_line(route).c_str(), TargetForm::absolute);
    }
    return build_download_request(request, url, route.host_line.c_str(), TargetForm::origin);
}

ConnectionPlan hop_plan(const DownloadRoute& route, const ProxyRoute& proxy) {
    ConnectionPlan plan;
    plan.sockets_version = kDownloadSocketsVersion;
    plan.pick = ConnectionPlan::Pick::first;
    plan.port = route.connect_port;
    plan.tls = route.tls;
    plan.tls_host = route.connect_host;
    if (proxy.through_proxy()) plan.proxy = proxy.address;
    return plan;
}

std::int32_t send_failed() {
    const int error = WSAGetLastError();
    std::printf(texts::kSendFailed, error);
    std::fflush(stdout);
    return NIMBREL_DOWNLOAD_SEND_FAILED;
}

// Not a result: a connection to a proxy failed where a script's list names
// another entry after it.
constexpr std::int32_t kNextEntry = INT32_MIN;

// Connects by the route (through the proxy where there is one, signed in
// where it asks), sends the request and reads its answer's head into reader:
// NIMBREL_DOWNLOAD_OK, or the call's result, traced; a failure to connect
// gives connect_failed (or kNextEntry). sent turns true once the request has
// gone out.
std::int32_t connect_and_ask(Connection& connection, const DownloadRoute& route, const ProxyRoute& proxy,
                             const std::string& request, std::unique_ptr<ResponseReader>& reader,
                             std::int32_t connect_failed, bool& sent) {
    const ConnectOutcome connected = connection.open(route.connect_host.c_str(), hop_plan(route, proxy));
    // A proxy of a script's list that cannot be reached: the next entry is tried, unsaid.
    if (connected == ConnectOutcome::connect_failed && !proxy.fallbacks.empty()) return kNextEntry;
    if (connected != ConnectOutcome::connected) return traced(connect_failure_text(connected), connect_failed);
    switch (connection.ask(request, reader)) {
        case Connection::Asked::answered:
            sent = true;
            return NIMBREL_DOWNLOAD_OK;
        case Connection::Asked::send_failed:
            return send_failed();
        case Connection::Asked::no_head:
            break;
    }
    sent = true;
    return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
}

// Where a fetch stands: the address of its hop, the route and proxy to it,
// and the request for it.
struct Hop {
    std::string address;
    DownloadRoute route;
    ProxyRoute proxy;
    std::string request;
};

// The hop for address, or false when its request cannot be made or sent.
bool make_hop(Hop& hop, const std::string& address, const Settings& values, TlsMode tls) {
    hop.address = address;
    hop.route = route_download(address.c_str(), tls);
    hop.proxy = proxy_for(values, address.c_str(), hop.route);
    return address_sendable(address.c_str(), hop.route) &&
           build_hop_request(hop.request, address.c_str(), hop.route, hop.proxy);
}

// A connection that broke this way may be asked for the rest: it closed or
// was cut, or a receive failed; a peer that trickles is not worth a second try.
bool resumable(ResponseReader::Failure failure) {
    return failure == ResponseReader::Failure::closed_in_body || failure == ResponseReader::Failure::reset ||
           failure == ResponseReader::Failure::receive_failed;
}

// The hop by the next entry of its proxy's list, the request made anew for
// it (the whole address for a proxy, the path for a direct connection).
bool next_entry(Hop& hop) {
    hop.proxy = hop.proxy.next_entry();
    return build_hop_request(hop.request, hop.address.c_str(), hop.route, hop.proxy);
}

// Sends hop's request and each redirect's after it, until an answer that is
// no redirect: its head is in reader, its body waiting on connection, and
// hop is where it came from. partial, when given, is opened once the first
// request has gone out (and sent set). NIMBREL_DOWNLOAD_OK, or the call's
// result, traced: a first hop that cannot be reached is
// NIMBREL_DOWNLOAD_NOT_SENT, every failure after it incomplete.
std::int32_t follow_redirects(Hop& hop, const Settings& values, std::unique_ptr<Connection>& connection,
                              std::unique_ptr<ResponseReader>& reader, PartialFile* partial,
                              const std::string& target, bool& sent) {
    const TlsMode tls = tls_mode(values);
    for (int redirects = 0;; ++redirects) {
        const std::int32_t hop_failed = redirects == 0 ? NIMBREL_DOWNLOAD_NOT_SENT : NIMBREL_DOWNLOAD_INCOMPLETE;
        std::int32_t asked = kNextEntry;
        while (asked == kNextEntry) {
            connection.reset(new Connection);
            asked = connect_and_ask(*connection, hop.route, hop.proxy, hop.request, reader, hop_failed, sent);
            if (asked == kNextEntry && !next_entry(hop)) {
                return traced(texts::kAddressInvalid, hop_failed);
            }
        }
        if (sent && partial != nullptr && !partial->is_open() && !partial->open(target)) {
            return traced(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
        }
        if (asked != NIMBREL_DOWNLOAD_OK) return asked;
        const ResponseHead& head = reader->head();
        if (!is_redirect(head)) return NIMBREL_DOWNLOAD_OK;
        // The redirect's own body is neither read nor saved.
        const std::string next = resolve_reference(hop.address, head.location);
        if (redirects == kMaxRedirects || !redirect_allowed(hop.address, next, tls)) {
            return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
        }
        if (!make_hop(hop, next, values, tls)) return traced(texts::kAddressInvalid, NIMBREL_DOWNLOAD_INCOMPLETE);
        if (hop.proxy.kind == ProxyRoute::Kind::unusable) {
            return traced(texts::kConnectFailed, NIMBREL_DOWNLOAD_INCOMPLETE);
        }
    }
}

// The final response's body into the partial file, hashed when digest is
// given. Where the connection breaks after bytes arrived and the response
// allows it (resume_basis), the same request goes again by the same route
// for the rest (Range, If-Range): a 206 that continues it exactly carries
// on, a 200 (the file changed) starts the body over, anything else fails.
// NIMBREL_DOWNLOAD_OK once the body is whole, else the call's result, traced.
std::int32_t transfer_body(const Hop& hop, std::unique_ptr<Connection>& connection,
                           std::unique_ptr<ResponseReader>& reader, PartialFile& partial, BodyDigest* digest,
                           nimbrel_progress_callback progress) {
    FileSink sink(partial.file(), digest);
    BodyProgress state(reader->head().length);
    ResumeBasis basis = resume_basis(reader->head());
    for (int resumes = 0;; ++resumes) {
        const std::uint64_t had = state.received;
        const BodyEnd end = receive_body(*connection, *reader, sink, progress, state);
        if (end == BodyEnd::complete) return NIMBREL_DOWNLOAD_OK;
        if (end == BodyEnd::write_failed) return traced(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
        const bool brought_bytes = state.received > had;
        if (resumes == kMaxResumes || !basis.possible || !brought_bytes || !resumable(reader->failure())) {
            return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
        }
        // The broken connection goes before the next one is made.
        connection.reset(new Connection);
        bool resent = false;
        ProxyRoute same_proxy = hop.proxy;  // a resume goes by the route that was reached
        same_proxy.fallbacks.clear();
        const std::int32_t asked = connect_and_ask(*connection, hop.route, same_proxy,
                                                   resume_request(hop.request, state.received, basis.validator),
                                                   reader, NIMBREL_DOWNLOAD_INCOMPLETE, resent);
        if (asked != NIMBREL_DOWNLOAD_OK) return asked;
        const ResponseHead& answer = reader->head();
        if (answer.status == 200 && response_acceptable(answer)) {
            // The file changed on the server: its new body, from its start.
            if (!partial.restart()) return traced(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
            if (digest != nullptr) digest->restart();
            state.restart(answer.length);
            basis = resume_basis(answer);
        } else if (!resumed_answer_continues(answer, state.received, basis)) {
            return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
        }
    }
}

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

// A body held in memory, up to a limit: past it, write fails.
class BoundedTextSink final : public BodySink {
public:
    explicit BoundedTextSink(std::size_t limit) : limit_(limit) {}
    bool write(const char* bytes, std::size_t size) override {
        if (size > limit_ - text.size()) return false;
        text.append(bytes, size);
        return true;
    }
    std::string text;

private:
    std::size_t limit_;
};

// The signature file beside the download, by the same rules as the file
// (redirects, TLS, proxy), into bytes. Any answer but a 2xx, a file longer
// than a signature file can be, or none at all is
// NIMBREL_DOWNLOAD_SIGNATURE_INVALID; the rest is what a download would give.
std::int32_t fetch_signature(Hop& hop, const Settings& values, std::string& bytes, bool& sent) {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ResponseReader> reader;
    const std::int32_t reached = follow_redirects(hop, values, connection, reader, nullptr, std::string(), sent);
    if (reached != NIMBREL_DOWNLOAD_OK) return reached;
    const ResponseHead& head = reader->head();
    if (!head.status_valid || head.status / 100 != 2) {
        return traced(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
    }
    if (!response_acceptable(head)) return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
    BoundedTextSink sink(kMaxSignatureFileSize);
    BodyProgress state(head.length);
    const BodyEnd end = receive_body(*connection, *reader, sink, nullptr, state);
    if (end == BodyEnd::write_failed) return traced(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
    if (end != BodyEnd::complete) return traced(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
    bytes.swap(sink.text);
    return NIMBREL_DOWNLOAD_OK;
}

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

bool response_acceptable(const ResponseHead& head) {
    // A 206 answers a range request; none was made, so it is not the whole file.
    return head.status_valid && head.status / 100 == 2 && head.status != 206 && !head.transfer_coded &&
           !head.content_coded && head.framing != BodyFraming::invalid;
}

ResumeBasis resume_basis(const ResponseHead& head) {
    ResumeBasis basis;
    basis.total = head.length;
    basis.etag = head.etag;
    // A weak ETag does not promise the same bytes: a date may stand in for it.
    const bool strong_etag = !head.etag.empty() && head.etag.compare(0, 2, "W/") != 0;
    basis.validator = strong_etag ? head.etag : head.last_modified;
    basis.possible = head.framing == BodyFraming::length && head.accepts_byte_ranges && !basis.validator.empty();
    return basis;
}

bool resumed_answer_continues(const ResponseHead& answer, std::uint64_t have, const ResumeBasis& basis) {
    ContentRange range;
    if (!answer.status_valid || answer.status != 206 || answer.transfer_coded || answer.content_coded ||
        !answer.has_content_range || !parse_content_range(answer.content_range, range)) {
        return false;
    }
    // Exactly the rest of the same file: from the first byte not yet had to its last.
    if (range.first != have || range.total != basis.total || range.last != basis.total - 1) return false;
    if (answer.framing != BodyFraming::length || answer.length != basis.total - have) return false;
    return answer.etag.empty() || answer.etag == basis.etag;
}

bool is_redirect(const ResponseHead& head) {
    if (!head.status_valid || !head.has_location || head.location.empty()) return false;
    switch (head.status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return true;
        default:
            return false;
    }
}

bool redirect_allowed(const std::string& from, const std::string& to, TlsMode tls) {
    const std::string scheme = address_scheme(to);
    const bool to_https = equal_ignoring_case(scheme, "https");
    if (!to_https && !equal_ignoring_case(scheme, "http")) return false;
    // Never from TLS to clear text, and to TLS only when TLS is on: what a
    // server wants over TLS is never sent in clear text to port 80.
    if (is_https(from) && !to_https) return false;
    return !to_https || tls == TlsMode::on;
}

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
