// download_file: one HTTP GET on port 80, its body saved to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_message.h"
#include "nimbrel.h"
#include "settings.h"

namespace nimbrel {

constexpr std::size_t kFixedTextSize = 1024;     // host, file name, request, target path
constexpr std::size_t kBodyPieceSize = 1023;
constexpr std::size_t kMaxHeaderSize = 64 * 1024;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr const char* kPartialSuffix = ".part";
constexpr std::size_t kFileBufferSize = 64 * 1024;  // the partial file's stream buffer
constexpr std::size_t kMaxNameLength = 255;  // bytes of one name in a folder: Linux's and NTFS's limit

// Host after the first "//" up to the next "/", the file name after the last
// "/" of the path (the query and fragment are not part of it), and 443 when
// "https:" occurs anywhere, else 80. Texts that would not fit their 1024
// bytes are cut, and fits then turns false.
void split_download_url(const char* url, char (&host)[kFixedTextSize], char (&file_name)[kFixedTextSize],
                        int& port, bool* fits = nullptr);

// Where and how an address is fetched, decided once for each address.
struct DownloadRoute {
    bool fits = true;    // the host and the file name fit their fixed texts
    bool valid = true;   // a port written in a TLS address is one (1 to 65535)
    std::string host_text;   // after "//" up to the next "/", port and all
    std::string file_name;   // from split_download_url
    int port = 80;           // in the port trace, and in the Host line when the address names none
    std::string host_line;   // the Host field's value
    std::string connect_host;
    unsigned connect_port = 80;
    bool tls = false;       // fetched over TLS
    bool refused = false;   // an https address while tls is neither on nor off: fetched by no means
};

// With tls off (and for every address but an https one with tls on) as
// split_download_url says: "host:80" or "host:443" in the Host line, clear
// text to port 80. An https address (the scheme in any case) with tls on is
// fetched over TLS from the port it names or 443, and its Host line is the
// host text as written, ":443" added when it names no port.
DownloadRoute route_download(const char* url, TlsMode tls);

// The request target: the address's path and query for the server itself,
// the whole address for a proxy that forwards the request.
enum class TargetForm { origin, absolute };

// The GET request for url; false when it would not fit its 1024 bytes.
bool build_download_request(char (&request)[kFixedTextSize], const char* url, const char* host_line,
                            TargetForm form = TargetForm::origin);

// The address can be sent: it has "//" and no blank or control byte.
bool download_url_acceptable(const char* url);

// A file name from an address that is safe to append to the caller's folder
// and that a Windows folder can hold, on every platform alike.
bool file_name_acceptable(const char* name);

// The save path, with file_name appended when it ends in "/" or "\".
std::string download_target_path(const char* save_path, const char* file_name);

// Where a download's body is written until it is complete: beside the target,
// so that the final rename stays on one volume; target + "." + suffix +
// ".part", the name cut short when that would pass kMaxNameLength, so that
// it is never longer than the target's own name.
std::string partial_file_path(const std::string& target, const std::string& suffix);

// The target's own name (after its last "/" or "\") is at most kMaxNameLength bytes.
bool target_name_fits(const std::string& target);

// A 2xx status other than 206 (no range was asked for), no content coding
// and no transfer coding but chunked, and a body length that is absent or
// well formed.
bool response_acceptable(const ResponseHead& head);

// A 301, 302, 303, 307 or 308 with a Location: the download goes on there.
bool is_redirect(const ResponseHead& head);

// Whether a redirect from one address to another is followed: only to http
// or https, never from https to http, and to https only with tls on.
bool redirect_allowed(const std::string& from, const std::string& to, TlsMode tls);

// received / length * 100, truncated toward zero and held in 32 bits.
std::int32_t progress_percentage(double received, double length);

// download_file's steps under the settings values; with sha256 (64
// hexadecimal digits), the saved bytes must have that digest, else nothing
// replaces the target.
std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256 = nullptr, const Settings& values = settings());

}  // namespace nimbrel
