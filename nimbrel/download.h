// download_file: one HTTP GET on port 80, its body saved to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Host after the first "//" up to the next "/", the file name after the last
// "/", and 443 when "https:" occurs anywhere, else 80. Texts that would not
// fit their 1024 bytes are cut, and fits then turns false.
void split_download_url(const char* url, char (&host)[kFixedTextSize], char (&file_name)[kFixedTextSize],
                        int& port, bool* fits = nullptr);

// The GET request for url; false when it would not fit its 1024 bytes.
bool build_download_request(char (&request)[kFixedTextSize], const char* url, const char* host, int port);

// The address can be sent: it has "//" and no blank or control byte.
bool download_url_acceptable(const char* url);

// A file name from an address that is safe to append to the caller's folder.
bool file_name_acceptable(const char* name);

// The save path, with file_name appended when it ends in "/" or "\".
std::string download_target_path(const char* save_path, const char* file_name);

// Value of the first "Content-Length:" field: one character after the colon
// skipped, then read up to the next CR. 0 when absent or malformed.
double announced_body_length(const std::string& header);

// A status line "HTTP/1.x 2xx" and no transfer or content coding to undo.
bool response_acceptable(const std::string& header);

// received / length * 100, truncated toward zero and held in 32 bits.
std::int32_t progress_percentage(double received, double length);

enum class HeaderEnd { complete, closed, failed, too_long };

// Appends one received byte to the header; true when it ended the header
// (an LF on a line that held nothing but CRs).
bool take_header_byte(std::string& header, int& line_count, char byte);

std::int32_t download_to_file(const char* url, const char* save_path, nimbrel_progress_callback progress);

}  // namespace nimbrel
