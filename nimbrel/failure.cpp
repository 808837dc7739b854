/*
 * Keeps, per thread, the sentence that explains the last library call's failure and a separate
 * deeper reason, each in a fixed buffer cut to 1023 characters. Each export calls begin first to
 * empty both, say once a failure is known, and nimbrel_last_failure reads the sentence through
 * text. A lower layer sets the reason with detail, and the next take_detail consumes it.
 * result_text maps result codes to fixed sentences, and address_shown and bytes_shown format what
 * those sentences mention.
 */
#include "failure.h"

#include <cstdio>
#include <cstring>

#include "nimbrel.h"

namespace nimbrel::failure {

namespace {

// Per thread, and of a type that needs no destructor, so that a thread's
// end and the module's unload have nothing to run.
constexpr std::size_t kSentenceSize = 1024;
thread_local char sentence_[kSentenceSize];
thread_local char detail_[kSentenceSize];

// Copies at most kSentenceSize - 1 = 1023 bytes and always writes the terminator. A 2000-character
// text keeps its first 1023, and an embedded NUL ends it early for anyone reading the C string.
void keep(char (&into)[kSentenceSize], const std::string& text) {
    const std::size_t length = text.size() < kSentenceSize - 1 ? text.size() : kSentenceSize - 1;
    std::memcpy(into, text.data(), length);
    into[length] = '\0';
}

}  // namespace

void begin() {
    sentence_[0] = '\0';
    detail_[0] = '\0';
}

void say(const std::string& sentence) { keep(sentence_, sentence); }

void detail(const std::string& reason) { keep(detail_, reason); }

// Copies the reason and then empties the buffer, so one reason feeds only one sentence. A second
// call returns an empty string.
std::string take_detail() {
    std::string reason = detail_;
    detail_[0] = '\0';
    return reason;
}

// Points into this thread's own buffer, so the next say or begin on the same thread overwrites
// what the caller holds.
const char* text() { return sentence_; }

const char* const kInternal = "the call stopped: memory ran out or an internal error occurred";

const char* result_text(std::int32_t result) {
    switch (result) {
        case NIMBREL_DOWNLOAD_OK:
            return "the download succeeded: the whole file is at the target path";
        case NIMBREL_DOWNLOAD_NOT_SENT:
            return "nothing was sent: the address, the file name or the save path is unusable, or no connection "
                   "(or proxy) could be had";
        case NIMBREL_DOWNLOAD_SEND_FAILED:
            return "connected, but sending the request failed";
        case NIMBREL_DOWNLOAD_FILE_FAILED:
            return "the file could not be created, written or put in place";
        case NIMBREL_DOWNLOAD_INCOMPLETE:
            return "the download did not complete: an answer other than success, a body cut short or malformed, a "
                   "stall, or a redirect not followed";
        case NIMBREL_DOWNLOAD_DIGEST_MISMATCH:
            return "the file's SHA-256 digest is not the one asked for";
        case NIMBREL_DOWNLOAD_SIGNATURE_INVALID:
            return "no valid signature by a key given (missing, malformed, by another key, or for other bytes), or "
                   "its statement names another file";
        case NIMBREL_DOWNLOAD_NOT_NEWER:
            return "the signed release is not newer than the version running";
        case NIMBREL_DOWNLOAD_CANCELLED:
            return "the progress callback cancelled the download";
        // The ChannelError texts, as numbers.
        case -100:
            return "the service's host resolved to an address other than the expected one, or no socket could be made";
        case -101:
            return "the query failed: connect, proxy, TLS, send or receive, a stall, or a reply too long or malformed";
        case -103:
            return "no query was sent: the socket library did not start, the host did not resolve, or the settings are "
                   "missing or malformed";
        default:
            return "not a result of this library";
    }
}

std::string address_shown(const std::string& address) {
    std::string shown = address.substr(0, address.find_first_of("?#"));
    const std::string::size_type slashes = shown.find("//");
    if (slashes != std::string::npos) {
        const std::string::size_type authority_end = shown.find('/', slashes + 2);
        const std::string::size_type at = shown.rfind('@', authority_end);
        if (at != std::string::npos && at > slashes) shown.erase(slashes + 2, at - slashes - 1);
    }
    return shown;
}

// Uses decimal units. 999 gives "999 bytes", 1500 gives "1.5 KB", 2500000 gives "2.5 MB" and
// 3000000000 gives "3.00 GB".
std::string bytes_shown(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
    } else if (bytes < 1000ull * 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    }
    return text;
}

}  // namespace nimbrel::failure
