// download_file: one HTTP GET on port 80, its body saved to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_message.h"
#include "nimbrel.h"

namespace nimbrel {

constexpr std::size_t kFixedTextSize = 1024;     // host, file name, request, target path
constexpr std::size_t kLengthTextSize = 32;
constexpr std::size_t kBodyPieceSize = 1023;
constexpr std::size_t kMaxHeaderSize = 64 * 1024;
constexpr unsigned kDownloadPort = 80;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr const char* kPartialSuffix = ".part";
constexpr std::size_t kFileBufferSize = 64 * 1024;  // the partial file's stream buffer

// Host after the first "//" up to the next "/", the file name after the last
// "/" of the path (the query and fragment are not part of it), and 443 when
// "https:" occurs anywhere, else 80. Texts that would not fit their 1024
// bytes are cut, and fits then turns false.
void split_download_url(const char* url, char (&host)[kFixedTextSize], char (&file_name)[kFixedTextSize],
                        int& port, bool* fits = nullptr);

// The GET request for url, whose target is the address's origin form; false
// when it would not fit its 1024 bytes.
bool build_download_request(char (&request)[kFixedTextSize], const char* url, const char* host, int port);

// The address can be sent: it has "//" and no blank or control byte.
bool download_url_acceptable(const char* url);

// A file name from an address that is safe to append to the caller's folder
// and that a Windows folder can hold, on every platform alike.
bool file_name_acceptable(const char* name);

// The save path, with file_name appended when it ends in "/" or "\".
std::string download_target_path(const char* save_path, const char* file_name);

// Where a download's body is written until it is complete: beside the target,
// so that the final rename stays on one volume.
std::string partial_file_path(const std::string& target, const std::string& suffix);

// A 2xx status, no transfer or content coding to undo, and a body length
// that is absent or well formed.
bool response_acceptable(const ResponseHead& head);

// received / length * 100, truncated toward zero and held in 32 bits.
std::int32_t progress_percentage(double received, double length);

enum class HeaderEnd { complete, closed, failed, too_long };

// Appends one received byte to the header; true when it ended the header
// (an LF on a line that held nothing but CRs).
bool take_header_byte(std::string& header, int& line_count, char byte);

// download_file's steps; with sha256 (64 hexadecimal digits), the saved bytes
// must have that digest, else nothing replaces the target.
std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress,
                              const char* sha256 = nullptr);

}  // namespace nimbrel
