#include "download.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ascii_text.h"
#include "connection.h"
#include "console_texts.h"
#include "http_message.h"
#include "platform/platform.h"
#include "proxy.h"
#include "response_reader.h"
#include "settings.h"
#include "sha256.h"
#include "url_reference.h"

namespace nimbrel {

namespace {

const WORD kDownloadSocketsVersion = MAKEWORD(1, 1);

const char kRequestTemplate[] =
    "GET %s HTTP/1.1\r\n"
    "Accept:*/*\r\n"
    "Accept-Language: zh-cn\r\n"
    // The body is saved as it arrives, so ask for it without a coding.
    "Accept-Encoding: identity\r\n"
    "Host: %s\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/31.0.1650.63 Safari/537.36\r\n"
    // Without a length field the body runs until the server closes; ask it to close.
    "Connection: close\r\n"
    "\r\n";

const char* const kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
const char* const kNumberedDeviceNames[] = {"COM", "LPT"};
// Characters a Windows folder cannot hold in a file name.
const char kForbiddenNameCharacters[] = "<>:\"/\\|?*";

constexpr int kMaxRedirects = 10;  // followed in one call; the next one fails it

// Attempts at a partial file name that no other file has taken.
constexpr int kPartialNameAttempts = 16;
constexpr std::size_t kPartialSuffixDigits = 16;  // what random_suffix gives

void trace(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Copies at most kFixedTextSize - 1 bytes; false when the text was longer.
bool copy_fixed(char (&target)[kFixedTextSize], const char* from, std::size_t length) {
    const bool fits = length < kFixedTextSize;
    if (!fits) length = kFixedTextSize - 1;
    std::memcpy(target, from, length);
    target[length] = '\0';
    return fits;
}

// The partial file of one call: only the file this call made is ever
// written or removed.
class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() { discard(); }

    // Creates a partial file beside target under a name of its own.
    bool open(const std::string& target) {
        for (int attempt = 0; attempt < kPartialNameAttempts && file_ == nullptr; ++attempt) {
            // The name is ours before the file exists: nothing that can throw
            // comes between making the file and owning its removal.
            std::string path = partial_file_path(target, platform::random_suffix());
            partial_path_.swap(path);
            const platform::NewFile made = platform::create_new_file(partial_path_.c_str(), file_);
            if (made != platform::NewFile::created) partial_path_.clear();
            if (made == platform::NewFile::failed) return false;
        }
        if (file_ == nullptr) return false;
        // Large writes: the body arrives in pieces of at most 1023 bytes.
        buffer_.reset(new char[kFileBufferSize]);
        std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBufferSize);
        return true;
    }
    bool is_open() const { return file_ != nullptr; }
    std::FILE* file() const { return file_; }
    // Closes the partial file; false when its last bytes could not be written.
    bool close() {
        bool written = std::fflush(file_) == 0;
        written = std::fclose(file_) == 0 && written;
        file_ = nullptr;
        return written;
    }
    bool commit(const std::string& target) {
        if (!platform::replace_file(partial_path_.c_str(), target.c_str())) return false;
        partial_path_.clear();
        return true;
    }

private:
    void discard() {
        if (file_ != nullptr) std::fclose(file_);
        if (!partial_path_.empty()) std::remove(partial_path_.c_str());
        file_ = nullptr;
        partial_path_.clear();
    }

    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // outlives file_: released after the stream is closed
    std::string partial_path_;
};

// The body's bytes into the partial file, hashed on the way when a digest is wanted.
class FileSink : public BodySink {
public:
    FileSink(std::FILE* file, Sha256Context* digest) : file_(file), digest_(digest) {}

    bool take(const char* bytes, std::size_t size) override {
        if (digest_ != nullptr) sha256_update(*digest_, reinterpret_cast<const std::uint8_t*>(bytes), size);
        return std::fwrite(bytes, 1, size, file_) == size;
    }

private:
    std::FILE* file_;
    Sha256Context* digest_;
};

enum class BodyEnd { complete, short_or_failed, write_failed };

// The body in receives of at most 1023 bytes; with a length, never past it,
// each piece's percentage reported before the piece is written and the last
// one once more when the body is in, as a close would report it. The
// callback is called from this one frame, so that a caller's stack is the
// same at every call.
BodyEnd receive_body(Connection& connection, ResponseReader& reader, FileSink& sink,
                     nimbrel_progress_callback progress) {
    char piece[kFixedTextSize];
    const bool counted = reader.head().framing == BodyFraming::length;
    const double length = static_cast<double>(reader.head().length);
    std::uint64_t received = 0;
    std::int32_t percent = 0;
    while (reader.state() == ResponseReader::State::body) {
        std::size_t want = kBodyPieceSize;
        if (counted) want = std::min<std::uint64_t>(want, reader.length_left());
        const int n = connection.receive(piece, static_cast<int>(want));
        if (n < 0) return BodyEnd::short_or_failed;
        if (n == 0) {
            reader.closed();
            continue;
        }
        if (counted) {
            received += static_cast<std::uint64_t>(n);
            percent = progress_percentage(static_cast<double>(received), length);
            if (progress != nullptr) progress(percent);
        }
        // Bytes past a chunked body's end are not part of it.
        reader.take(piece, static_cast<std::size_t>(n), sink);
    }
    if (reader.state() != ResponseReader::State::complete) {
        return reader.failure() == ResponseReader::Failure::sink_refused ? BodyEnd::write_failed
                                                                         : BodyEnd::short_or_failed;
    }
    if (counted && length > 0 && progress != nullptr) progress(percent);
    return BodyEnd::complete;
}

std::int32_t fail(const char* text, std::int32_t result) {
    trace(text);
    return result;
}

// A port written after the host ("host:8443"): false when it is not 1 to 65535.
bool split_port(const std::string& host_text, std::string& host, unsigned& port) {
    const std::string::size_type colon = host_text.rfind(':');
    host = host_text.substr(0, colon);
    if (colon == std::string::npos) return !host.empty();
    const std::string digits = host_text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = static_cast<unsigned>(std::atoi(digits.c_str()));
    return port >= 1 && port <= 65535 && !host.empty();
}

bool is_https(const std::string& address) { return equal_ignoring_case(address_scheme(address), "https"); }

bool names_folder(const char* save_path) {
    const std::size_t length = std::strlen(save_path);
    return length > 0 && (save_path[length - 1] == '/' || save_path[length - 1] == '\\');
}

}  // namespace

void split_download_url(const char* url, char (&host)[kFixedTextSize], char (&file_name)[kFixedTextSize],
                        int& port, bool* fits) {
    bool all_fit = true;
    host[0] = '\0';
    file_name[0] = '\0';
    port = std::strstr(url, "https:") != nullptr ? kHttpsPort : kHttpPort;
    const char* slashes = std::strstr(url, "//");
    if (slashes != nullptr) {
        const char* host_start = slashes + 2;
        const char* host_end = std::strchr(host_start, '/');
        const std::size_t host_length =
            host_end == nullptr ? std::strlen(host_start) : static_cast<std::size_t>(host_end - host_start);
        all_fit = copy_fixed(host, host_start, host_length);
        if (host_end != nullptr) {
            // The file name is the path's last part: the query and fragment are not.
            const char* path_end = host_end + std::strcspn(host_end, "?#");
            const char* name = host_end + 1;
            for (const char* p = host_end; p < path_end; ++p) {
                if (*p == '/') name = p + 1;
            }
            all_fit = copy_fixed(file_name, name, static_cast<std::size_t>(path_end - name)) && all_fit;
        }
    }
    if (fits != nullptr) *fits = all_fit;
}

DownloadRoute route_download(const char* url, TlsMode tls) {
    DownloadRoute route;
    char host[kFixedTextSize];
    char file_name[kFixedTextSize];
    split_download_url(url, host, file_name, route.port, &route.fits);
    route.host_text = host;
    route.file_name = file_name;
    route.connect_host = host;
    route.connect_port = kHttpPort;
    if (tls == TlsMode::off || !is_https(url)) {
        // As it always was: the Host line names 443 when "https:" occurs
        // anywhere, and the request goes in clear text to port 80. With tls
        // on, only an https address is ever said to be on 443.
        if (tls == TlsMode::on) route.port = kHttpPort;
        route.host_line = route.host_text + ":" + std::to_string(route.port);
        return route;
    }
    // An https address with tls on goes over TLS to its own port (443 unless
    // the address names one); with any other tls value it goes nowhere.
    route.tls = true;
    route.refused = tls != TlsMode::on;
    route.connect_port = kHttpsPort;
    route.valid = split_port(route.host_text, route.connect_host, route.connect_port);
    route.port = static_cast<int>(route.connect_port);
    const bool port_written = route.connect_host.size() < route.host_text.size();
    route.host_line = port_written ? route.host_text : route.host_text + ":" + std::to_string(route.port);
    return route;
}

bool build_download_request(char (&request)[kFixedTextSize], const char* url, const char* host_line,
                            TargetForm form) {
    const std::string target = form == TargetForm::absolute ? absolute_form(url) : origin_form(url);
    int length = std::snprintf(request, sizeof request, kRequestTemplate, target.c_str(), host_line);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof request) {
        request[0] = '\0';
        return false;
    }
    return true;
}

bool download_url_acceptable(const char* url) {
    if (std::strstr(url, "//") == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != 0; ++p) {
        if (*p <= 0x20 || *p == 0x7f) return false;
    }
    return true;
}

bool file_name_acceptable(const char* name) {
    const std::string text = name;
    if (text.empty()) return false;
    if (text.size() > kMaxNameLength) return false;
    // Character by character: a double-byte character's trail byte is no "\\" or "|".
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = platform::character_length(text.data() + at, text.size() - at);
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (length == 1 && (c < 0x20 || c == 0x7f || std::strchr(kForbiddenNameCharacters, c) != nullptr)) return false;
        at += length;
    }
    // Windows drops a trailing dot or blank, so such a name (".." too) is another file's.
    if (text.back() == '.' || text.back() == ' ') return false;
    // Device names are reserved on Windows whatever extension follows them.
    const std::string stem = text.substr(0, text.find('.'));
    for (const char* device : kDeviceNames) {
        if (equal_ignoring_case(stem, device)) return false;
    }
    for (const char* device : kNumberedDeviceNames) {
        for (char digit = '1'; digit <= '9'; ++digit) {
            if (equal_ignoring_case(stem, (std::string(device) + digit).c_str())) return false;
        }
    }
    return true;
}

std::string download_target_path(const char* save_path, const char* file_name) {
    std::string path = save_path;
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path += file_name;
    return path;
}

std::string partial_file_path(const std::string& target, const std::string& suffix) {
    const std::string added = "." + suffix + kPartialSuffix;
    const std::size_t name_start = target.find_last_of("/\\") + 1;  // 0 when there is no folder
    const std::size_t name_length = target.size() - name_start;
    if (name_length + added.size() <= kMaxNameLength || name_length <= added.size()) return target + added;
    // A long name gives up its end, so that the partial file's name is no
    // longer than the target's and fits wherever it fits; whole characters only.
    const std::size_t keep = name_length - added.size();
    std::size_t kept = 0;
    while (kept < keep) {
        const std::size_t length = platform::character_length(target.data() + name_start + kept, name_length - kept);
        if (kept + length > keep) break;
        kept += length;
    }
    return target.substr(0, name_start + kept) + added;
}

bool target_name_fits(const std::string& target) {
    return target.size() - (target.find_last_of("/\\") + 1) <= kMaxNameLength;
}

bool response_acceptable(const ResponseHead& head) {
    // A 206 answers a range request; none was made, so it is not the whole file.
    return head.status_valid && head.status / 100 == 2 && head.status != 206 && !head.transfer_coded &&
           !head.content_coded && head.framing != BodyFraming::invalid;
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

std::int32_t progress_percentage(double received, double length) {
    const double percent = received / length * 100.0;
    if (!(percent < 2147483647.0)) return percent != percent ? 0 : INT32_MAX;
    if (percent <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(percent);
}

namespace {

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
        case ConnectOutcome::address_refused:
        case ConnectOutcome::connect_failed:
        case ConnectOutcome::tls_failed:
            break;
    }
    return texts::kConnectFailed;
}

// The host name in an address's host text, for a proxy's exceptions: no
// user part, no port.
std::string host_name(const std::string& host_text) {
    const std::string::size_type at = host_text.rfind('@');
    const std::string host = at == std::string::npos ? host_text : host_text.substr(at + 1);
    return host.substr(0, host.find(':'));
}

// What a hop's address needs before anything is sent: it can be sent, its
// texts fit and its port is one. The request is built into request, with
// the whole address as its target when a proxy forwards it.
bool hop_acceptable(const char* url, const DownloadRoute& route, const ProxyRoute& proxy,
                    char (&request)[kFixedTextSize]) {
    const TargetForm form = proxy.through_proxy() && !route.tls ? TargetForm::absolute : TargetForm::origin;
    return route.fits && route.valid && download_url_acceptable(url) &&
           build_download_request(request, url, route.host_line.c_str(), form);
}

ProxyRoute proxy_for(const Settings& values, const char* url, const DownloadRoute& route) {
    return choose_proxy(values, is_https(url), host_name(route.host_text));
}

// The download's steps; sent turns true once the first request has gone out.
std::int32_t run_download(const char* url, const char* save_path, nimbrel_progress_callback progress,
                          const char* sha256, const Settings& values, bool& sent) {
    const TlsMode tls = tls_mode(values);
    DownloadRoute route = route_download(url, tls);
    std::printf(texts::kPortLine, route.port);
    std::fflush(stdout);

    // Refuse what cannot be sent or saved safely before anything is sent.
    ProxyRoute proxy = proxy_for(values, url, route);
    char request[kFixedTextSize];
    if (!hop_acceptable(url, route, proxy, request)) return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    const char* file_name = route.file_name.c_str();
    if (save_path[0] == '\0' || (names_folder(save_path) && !file_name_acceptable(file_name))) {
        return fail(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    if (sha256 != nullptr && !sha256_text_valid(sha256)) return fail(texts::kDigestInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    const std::string target = download_target_path(save_path, file_name);
    if (!target_name_fits(target)) return fail(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    if (partial_file_path(target, std::string(kPartialSuffixDigits, '0')).size() >= kFixedTextSize) {
        return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    // A tls setting that is neither on nor off fetches no https address, and
    // a proxy that cannot be used fetches nothing: each connects nowhere.
    if (route.refused || proxy.kind == ProxyRoute::Kind::refused) {
        return fail(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }

    // Each hop of a redirect is fetched as the first address is; once a
    // request has gone out, a hop that fails makes the download incomplete.
    PartialFile partial;
    std::string address = url;
    for (int redirects = 0;; ++redirects) {
        const std::int32_t hop_failed = redirects == 0 ? NIMBREL_DOWNLOAD_NOT_SENT : NIMBREL_DOWNLOAD_INCOMPLETE;
        ConnectionPlan plan;
        plan.sockets_version = kDownloadSocketsVersion;
        plan.pick = ConnectionPlan::Pick::first;
        plan.port = route.connect_port;
        plan.tls = route.tls;
        plan.tls_host = route.connect_host;
        if (proxy.through_proxy()) plan.proxy = proxy.address;
        Connection connection;
        const ConnectOutcome connected = connection.open(route.connect_host.c_str(), plan);
        if (connected != ConnectOutcome::connected) return fail(connect_failure_text(connected), hop_failed);
        if (connection.transport().send(request, static_cast<int>(std::strlen(request))) == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            std::printf(texts::kSendFailed, error);
            std::fflush(stdout);
            return NIMBREL_DOWNLOAD_SEND_FAILED;
        }
        sent = true;
        if (!partial.is_open() && !partial.open(target)) {
            return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
        }

        ResponseReader reader(HeaderRule::empty_line, kMaxHeaderSize);
        if (!connection.receive_head(reader)) return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
        const ResponseHead& head = reader.head();
        if (is_redirect(head)) {
            // The redirect's own body is neither read nor saved.
            const std::string next = resolve_reference(address, head.location);
            if (redirects == kMaxRedirects || !redirect_allowed(address, next, tls)) {
                return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
            }
            route = route_download(next.c_str(), tls);
            proxy = proxy_for(values, next.c_str(), route);
            if (!hop_acceptable(next.c_str(), route, proxy, request)) {
                return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_INCOMPLETE);
            }
            if (proxy.kind == ProxyRoute::Kind::refused) return fail(texts::kConnectFailed, NIMBREL_DOWNLOAD_INCOMPLETE);
            address = next;
            continue;
        }
        if (!response_acceptable(head)) return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);

        Sha256Context context;
        Sha256Context* digest = sha256 != nullptr ? &context : nullptr;
        if (digest != nullptr) sha256_init(context);
        FileSink sink(partial.file(), digest);
        switch (receive_body(connection, reader, sink, progress)) {
            case BodyEnd::short_or_failed:
                return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
            case BodyEnd::write_failed:
                return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
            case BodyEnd::complete:
                break;
        }
        if (digest != nullptr) {
            sha256_final(context);
            // The partial file goes with the call: the target stays as it was.
            if (!sha256_matches(context, sha256)) return fail(texts::kDigestMismatch, NIMBREL_DOWNLOAD_DIGEST_MISMATCH);
        }
        if (!partial.close() || !partial.commit(target)) return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
        return NIMBREL_DOWNLOAD_OK;
    }
}

}  // namespace

std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256, const Settings& values) {
    bool sent = false;
    try {
        return run_download(url, save_path, progress, sha256, values, sent);
    } catch (const std::bad_alloc&) {
        // Whatever was held has been released, the partial file removed.
        return fail(sent ? texts::kDownloadIncomplete : texts::kAddressInvalid,
                    sent ? NIMBREL_DOWNLOAD_INCOMPLETE : NIMBREL_DOWNLOAD_NOT_SENT);
    }
}

}  // namespace nimbrel
