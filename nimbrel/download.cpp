#include "download.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console_texts.h"
#include "platform/platform.h"
#include "service_channel.h"

namespace nimbrel {

namespace {

const WORD kDownloadSocketsVersion = MAKEWORD(1, 1);

const char kRequestTemplate[] =
    "GET %s HTTP/1.1\r\n"
    "Accept:*/*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Host: %s:%d\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/31.0.1650.63 Safari/537.36\r\n"
    // The body phase reads until the server closes; ask it to close.
    "Connection: close\r\n"
    "\r\n";

const char kLengthField[] = "Content-Length:";
constexpr std::size_t kLengthValueOffset = 16;

const char* const kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
const char* const kNumberedDeviceNames[] = {"COM", "LPT"};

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

bool equal_ignoring_case(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string trim_blanks(const std::string& text) {
    std::string::size_type first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// What the call holds once the socket library has started; released in the
// order file, socket, socket library.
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

    bool open_file(const std::string& path) {
        partial_path_ = path;
        file_ = std::fopen(path.c_str(), "wb+");
        return file_ != nullptr;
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
    std::string partial_path_;
};

HeaderEnd receive_header(SOCKET s, std::string& header) {
    int line_count = 0;
    char byte;
    while (true) {
        int n = recv(s, &byte, 1, 0);
        if (n < 0) return HeaderEnd::failed;
        if (n == 0) return HeaderEnd::closed;
        if (take_header_byte(header, line_count, byte)) return HeaderEnd::complete;
        if (header.size() > kMaxHeaderSize) return HeaderEnd::too_long;
    }
}

enum class BodyEnd { complete, failed, write_failed };

BodyEnd receive_body(SOCKET s, std::FILE* file, double length, nimbrel_progress_callback progress,
                     double& received) {
    char piece[kFixedTextSize];
    received = 0;
    while (true) {
        int n = recv(s, piece, static_cast<int>(kBodyPieceSize), 0);
        if (n < 0) return BodyEnd::failed;
        received += n;
        if (length > 0 && progress != nullptr) progress(progress_percentage(received, length));
        if (n == 0) return BodyEnd::complete;
        if (std::fwrite(piece, 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
            return BodyEnd::write_failed;
        }
    }
}

std::int32_t fail(const char* text, std::int32_t result) {
    trace(text);
    return result;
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
            const char* last_slash = std::strrchr(host_end, '/');
            all_fit = copy_fixed(file_name, last_slash + 1, std::strlen(last_slash + 1)) && all_fit;
        }
    }
    if (fits != nullptr) *fits = all_fit;
}

bool build_download_request(char (&request)[kFixedTextSize], const char* url, const char* host, int port) {
    int length = std::snprintf(request, sizeof request, kRequestTemplate, url, host, port);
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
    if (text.empty() || text == "." || text == "..") return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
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

double announced_body_length(const std::string& header) {
    std::string::size_type field = header.find(kLengthField);
    if (field == std::string::npos) return 0;
    std::string::size_type value = field + kLengthValueOffset;
    if (value > header.size()) return 0;
    std::string::size_type end = header.find('\r', value);
    if (end == std::string::npos || end - value >= kLengthTextSize) return 0;
    char length_text[kLengthTextSize];
    std::memcpy(length_text, header.data() + value, end - value);
    length_text[end - value] = '\0';
    return std::strtod(length_text, nullptr);
}

bool response_acceptable(const std::string& header) {
    // "HTTP/1.x 2xx"
    if (header.size() < 12 || header.compare(0, 7, "HTTP/1.") != 0) return false;
    if (!std::isdigit(static_cast<unsigned char>(header[7])) || header[8] != ' ' || header[9] != '2' ||
        !std::isdigit(static_cast<unsigned char>(header[10])) ||
        !std::isdigit(static_cast<unsigned char>(header[11]))) {
        return false;
    }
    std::string::size_type line_start = header.find('\n');
    while (line_start != std::string::npos) {
        ++line_start;
        std::string::size_type line_end = header.find('\n', line_start);
        std::string line = header.substr(line_start, line_end == std::string::npos ? std::string::npos
                                                                                    : line_end - line_start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string::size_type colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = trim_blanks(line.substr(0, colon));
            const std::string value = trim_blanks(line.substr(colon + 1));
            if ((equal_ignoring_case(name, "Transfer-Encoding") || equal_ignoring_case(name, "Content-Encoding")) &&
                !equal_ignoring_case(value, "identity")) {
                return false;
            }
        }
        line_start = line_end;
    }
    return true;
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
                          bool& sent) {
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
    const std::string target = download_target_path(save_path, file_name);
    const std::size_t save_length = std::strlen(save_path);
    const bool names_folder =
        save_length > 0 && (save_path[save_length - 1] == '/' || save_path[save_length - 1] == '\\');
    if (names_folder && !file_name_acceptable(file_name)) {
        return fail(texts::kFileNameInvalid, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    const std::string partial = target + kPartialSuffix;
    if (partial.size() >= kFixedTextSize) return fail(texts::kAddressInvalid, NIMBREL_DOWNLOAD_NOT_SENT);

    DownloadCall call;
    if (!call.start()) return fail(texts::kStartupFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    const hostent* resolved = gethostbyname(host);
    if (resolved == nullptr || resolved->h_addrtype != AF_INET || resolved->h_addr_list == nullptr ||
        resolved->h_addr_list[0] == nullptr) {
        return fail(texts::kResolveFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kDownloadPort);
    std::memcpy(&peer.sin_addr, resolved->h_addr_list[0], sizeof peer.sin_addr);

    if (!call.open_socket()) return fail(texts::kSocketFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    SOCKET s = call.connection();
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return fail(texts::kConnectFailed, NIMBREL_DOWNLOAD_NOT_SENT);
    }
    if (platform::send_once(s, request, static_cast<int>(std::strlen(request))) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        std::printf(texts::kSendFailed, error);
        std::fflush(stdout);
        return NIMBREL_DOWNLOAD_SEND_FAILED;
    }
    sent = true;

    if (!call.open_file(partial)) return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
    platform::set_receive_timeout(s, silent_peer_timeout_ms());

    std::string header;
    if (receive_header(s, header) != HeaderEnd::complete || !response_acceptable(header)) {
        return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
    }
    const double length = announced_body_length(header);
    double received = 0;
    switch (receive_body(s, call.file(), length, progress, received)) {
        case BodyEnd::failed:
            return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
        case BodyEnd::write_failed:
            return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
        case BodyEnd::complete:
            break;
    }
    if (length > 0 && received < length) return fail(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE);
    if (!call.close_file() || !call.commit_file(target)) {
        return fail(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED);
    }
    return NIMBREL_DOWNLOAD_OK;
}

}  // namespace

std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress) {
    bool sent = false;
    try {
        return run_download(url, save_path, progress, sent);
    } catch (const std::bad_alloc&) {
        // Whatever was held has been released, the partial file removed.
        return fail(sent ? texts::kDownloadIncomplete : texts::kAddressInvalid,
                    sent ? NIMBREL_DOWNLOAD_INCOMPLETE : NIMBREL_DOWNLOAD_NOT_SENT);
    }
}

}  // namespace nimbrel
