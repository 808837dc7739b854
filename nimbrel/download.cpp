#include "download.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ascii_text.h"
#include "console_texts.h"
#include "http_message.h"
#include "platform/platform.h"
#include "settings.h"
#include "sha256.h"
#include "stall_watch.h"
#include "transport.h"

namespace nimbrel {

namespace {

const WORD kDownloadSocketsVersion = MAKEWORD(1, 1);

const char kRequestTemplate[] =
    "GET %s HTTP/1.1\r\n"
    "Accept:*/*\r\n"
    "Accept-Language: zh-cn\r\n"
    // The body is saved as it arrives, so ask for it without a coding.
    "Accept-Encoding: identity\r\n"
    "Host: %s:%d\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/31.0.1650.63 Safari/537.36\r\n"
    // Without a length field the body runs until the server closes; ask it to close.
    "Connection: close\r\n"
    "\r\n";

const char* const kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
const char* const kNumberedDeviceNames[] = {"COM", "LPT"};
// Characters a Windows folder cannot hold in a file name.
const char kForbiddenNameCharacters[] = "<>:\"/\\|?*";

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

// What the call holds once the socket library has started; released in the
// order file, socket, socket library. Only the partial file this call made
// is ever written or removed.
class DownloadCall {
public:
    DownloadCall() = default;
    DownloadCall(const DownloadCall&) = delete;
    DownloadCall& operator=(const DownloadCall&) = delete;
    ~DownloadCall() {
        discard_file();
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }

    bool start() {
        WSADATA data;
        started_ = WSAStartup(kDownloadSocketsVersion, &data) == 0;
        return started_;
    }
    bool open_socket() {
        socket_ = platform::open_stream_socket();
        return socket_ != INVALID_SOCKET;
    }
    SOCKET connection() const { return socket_; }

    // Creates a partial file beside target under a name of its own.
    bool open_partial_file(const std::string& target) {
        for (int attempt = 0; attempt < kPartialNameAttempts && file_ == nullptr; ++attempt) {
            const std::string path = partial_file_path(target, platform::random_suffix());
            platform::NewFile made = platform::create_new_file(path.c_str(), file_);
            if (made == platform::NewFile::created) partial_path_ = path;
            if (made == platform::NewFile::failed) return false;
        }
        if (file_ == nullptr) return false;
        // Large writes: the body arrives in pieces of at most 1023 bytes.
        buffer_.reset(new char[kFileBufferSize]);
        std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBufferSize);
        return true;
    }
    std::FILE* file() const { return file_; }
    // Closes the partial file; false when its last bytes could not be written.
    bool close_file() {
        bool written = std::fflush(file_) == 0;
        written = std::fclose(file_) == 0 && written;
        file_ = nullptr;
        return written;
    }
    bool commit_file(const std::string& target) {
        if (!platform::replace_file(partial_path_.c_str(), target.c_str())) return false;
        partial_path_.clear();
        return true;
    }

private:
    void discard_file() {
        if (file_ != nullptr) std::fclose(file_);
        if (!partial_path_.empty()) std::remove(partial_path_.c_str());
        file_ = nullptr;
        partial_path_.clear();
    }

    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // outlives file_: released after the stream is closed
    std::string partial_path_;
};

// One receive under the stall watch; a stall reads as a receive failure.
int watched_recv(Transport& s, StallWatch& watch, char* into, int size) {
    if (!watch.before_receive()) return SOCKET_ERROR;
    const int n = s.recv(into, size);
    if (n > 0) watch.received(static_cast<std::size_t>(n));
    return n;
}

HeaderEnd receive_header(Transport& s, StallWatch& watch, std::string& header) {
    int line_count = 0;
    char byte;
    while (true) {
        int n = watched_recv(s, watch, &byte, 1);
        if (n < 0) return HeaderEnd::failed;
        if (n == 0) return HeaderEnd::closed;
        if (take_header_byte(header, line_count, byte)) return HeaderEnd::complete;
        if (header.size() > kMaxHeaderSize) return HeaderEnd::too_long;
    }
}

enum class BodyEnd { complete, short_or_failed, write_failed };

// Writes a piece to the file and, when a digest is wanted, hashes it as it goes.
bool write_piece(std::FILE* file, Sha256Context* digest, const char* piece, int n) {
    if (digest != nullptr) sha256_update(*digest, reinterpret_cast<const std::uint8_t*>(piece), static_cast<std::size_t>(n));
    return std::fwrite(piece, 1, static_cast<std::size_t>(n), file) == static_cast<std::size_t>(n);
}

// A body of exactly length bytes: nothing past it is read, and once it is in,
// the last percentage is reported once more, as a close would report it.
BodyEnd receive_counted_body(Transport& s, StallWatch& watch, std::FILE* file, Sha256Context* digest,
                             std::uint64_t length, nimbrel_progress_callback progress) {
    char piece[kFixedTextSize];
    std::uint64_t received = 0;
    std::int32_t percent = 0;
    while (received < length) {
        const int want = static_cast<int>(std::min<std::uint64_t>(kBodyPieceSize, length - received));
        const int n = watched_recv(s, watch, piece, want);
        if (n <= 0) return BodyEnd::short_or_failed;
        received += static_cast<std::uint64_t>(n);
        percent = progress_percentage(static_cast<double>(received), static_cast<double>(length));
        if (progress != nullptr) progress(percent);
        if (!write_piece(file, digest, piece, n)) return BodyEnd::write_failed;
    }
    if (length > 0 && progress != nullptr) progress(percent);
    return BodyEnd::complete;
}

// A body without a length: it ends when the server closes the connection.
BodyEnd receive_body_to_close(Transport& s, StallWatch& watch, std::FILE* file, Sha256Context* digest) {
    char piece[kFixedTextSize];
    while (true) {
        const int n = watched_recv(s, watch, piece, static_cast<int>(kBodyPieceSize));
        if (n < 0) return BodyEnd::short_or_failed;
        if (n == 0) return BodyEnd::complete;
        if (!write_piece(file, digest, piece, n)) return BodyEnd::write_failed;
    }
}

std::int32_t fail(const char* text, std::int32_t result) {
    trace(text);
    return result;
}

// Where a TLS download connects: the host text's own port when it names one
// ("host:8443"), else 443. False for a port that is not 1 to 65535.
bool tls_peer(const char* host_text, std::string& host, unsigned& port) {
    host = host_text;
    port = kHttpsPort;
    const std::string::size_type colon = host.rfind(':');
    if (colon == std::string::npos) return !host.empty();
    const std::string digits = host.substr(colon + 1);
    host.resize(colon);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = static_cast<unsigned>(std::atoi(digits.c_str()));
    return port >= 1 && port <= 65535 && !host.empty();
}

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

bool build_download_request(char (&request)[kFixedTextSize], const char* url, const char* host, int port) {
    const std::string target = origin_form(url);
    int length = std::snprintf(request, sizeof request, kRequestTemplate, target.c_str(), host, port);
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
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || std::strchr(kForbiddenNameCharacters, c) != nullptr) return false;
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
    return target + "." + suffix + kPartialSuffix;
}

bool response_acceptable(const ResponseHead& head) {
    return head.status_valid && head.status / 100 == 2 && !head.transfer_coded && !head.content_coded &&
           head.framing != BodyFraming::invalid;
}

std::int32_t progress_percentage(double received, double length) {
    const double percent = received / length * 100.0;
    if (!(percent < 2147483647.0)) return percent != percent ? 0 : INT32_MAX;
    if (percent <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(percent);
}

bool take_header_byte(std::string& header, int& line_count, char byte) {
    header += byte;
    if (byte == '\n') {
        if (line_count == 0) return true;
        line_count = 0;
    } else if (byte != '\r') {
        ++line_count;
    }
    return false;
}

namespace {

// The download's steps; sent turns true once the request has gone out.
std::int32_t run_download(const char* url, const char* save_path, nimbrel_progress_callback progress,
                          const char* sha256, bool& sent) {
    char host[kFixedTextSize];
    char file_name[kFixedTextSize];
    int port = kHttpPort;
    bool fits = true;
    split_download_url(url, host, file_name, port, &fits);
    std::printf(texts::kPortLine, port);
    std::fflush(stdout);

    // Refuse what cannot be sent or saved safely before anything is sent.
    char request[kFixedTextSize];
    if (!fits || !download_url_acceptable(url) || !build_download_request(request, url, host, port)) {
        return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    if (save_path[0] == '\0' || (names_folder(save_path) && !file_name_acceptable(file_name))) {
        return fail(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    if (sha256 != nullptr && !sha256_text_valid(sha256)) return fail(texts::kDigestInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    const std::string target = download_target_path(save_path, file_name);
    if (partial_file_path(target, std::string(kPartialSuffixDigits, '0')).size() >= kFixedTextSize) {
        return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }

    // With tls on, an https address is fetched over TLS from its own port
    // (443 unless the host names one); everything else as it always was.
    const TlsMode tls = tls_mode(settings());
    const bool over_tls = std::strncmp(url, "https://", 8) == 0 && tls != TlsMode::off;
    std::string peer_host = host;
    unsigned peer_port = kDownloadPort;
    if (over_tls && !tls_peer(host, peer_host, peer_port)) return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);

    DownloadCall call;
    if (!call.start()) return fail(texts::kStartupFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<unsigned short>(peer_port));
    if (!platform::resolve_first_ipv4(peer_host.c_str(), peer.sin_addr)) {
        return fail(texts::kResolveFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }

    if (!call.open_socket()) return fail(texts::kSocketFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    SOCKET s = call.connection();
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return fail(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    std::unique_ptr<Transport> transport;
    if (over_tls) {
        // A tls setting that is neither on nor off sends nothing in clear text either.
        TlsStart outcome = TlsStart::failed;
        platform::set_receive_timeout(s, stall_window_ms());
        if (tls == TlsMode::on) transport = start_tls(s, peer_host, outcome);
        if (transport == nullptr) {
            return fail(outcome == TlsStart::certificate_invalid ? texts::kCertificateInvalid : texts::kConnectFailed,
                        NIMBREL_DOWNLOAD_NOT_SENT);
        }
    } else {
        transport.reset(new PlainTransport(s));
    }
    if (transport->send(request, static_cast<int>(std::strlen(request))) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        std::printf(texts::kSendFailed, error);
        std::fflush(stdout);
        return NIMBREL_DOWNLOAD_SEND_FAILED;
    }
    sent = true;

    if (!call.open_partial_file(target)) return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
    StallWatch watch(s);

    std::string header;
    if (receive_header(*transport, watch, header) != HeaderEnd::complete) {
        return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
    }
    const ResponseHead head = parse_response_head(header);
    if (!response_acceptable(head)) return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
    Sha256Context context;
    Sha256Context* digest = sha256 != nullptr ? &context : nullptr;
    if (digest != nullptr) sha256_init(context);
    const BodyEnd end = head.framing == BodyFraming::length
                            ? receive_counted_body(*transport, watch, call.file(), digest, head.length, progress)
                            : receive_body_to_close(*transport, watch, call.file(), digest);
    switch (end) {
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
    if (!call.close_file() || !call.commit_file(target)) {
        return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
    }
    return NIMBREL_DOWNLOAD_OK;
}

}  // namespace

std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256) {
    bool sent = false;
    try {
        return run_download(url, save_path, progress, sha256, sent);
    } catch (const std::bad_alloc&) {
        // Whatever was held has been released, the partial file removed.
        return fail(sent ? texts::kDownloadIncomplete : texts::kAddressInvalid,
                    sent ? NIMBREL_DOWNLOAD_INCOMPLETE : NIMBREL_DOWNLOAD_NOT_SENT);
    }
}

}  // namespace nimbrel
