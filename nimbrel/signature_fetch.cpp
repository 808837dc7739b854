/*
 * Fetches a release's signature file into memory: hop's redirects are followed first, then the
 * response head is judged and the body is read through a sink capped at kMaxSignatureFileSize. A
 * refused write from BoundedTextSink is how an over-long body shows itself. Only a missing
 * signature or an over-long body counts as an invalid signature; every other failure is reported
 * as an incomplete download.
 */
#include "signature_fetch.h"

#include <memory>

#include "console_texts.h"
#include "download_body.h"
#include "download_result.h"
#include "failure_sentences.h"
#include "failure.h"
#include "minisign.h"
#include "nimbrel.h"

namespace nimbrel {

namespace {

// A body held in memory, up to a limit: past it, write fails.
class BoundedTextSink final : public BodySink {
public:
    explicit BoundedTextSink(std::size_t limit) : limit_(limit) {}
    bool write(const char* bytes, std::size_t size) override {
        // Written as a subtraction so the sum cannot wrap, since text never grows past limit_.
        // With limit 100, text 90 and size 11, 11 > 10 fails, and none of the chunk is kept.
        if (size > limit_ - text.size()) return false;
        text.append(bytes, size);
        return true;
    }
    std::string text;

private:
    std::size_t limit_;
};

}  // namespace

std::int32_t fetch_signature(Hop& hop, const Settings& values, std::string& bytes, bool& sent) {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ResponseReader> reader;
    // follow_redirects fills connection and reader; any result but OK is returned unchanged, so
    // proxy, TLS and redirect failures are the download's own.
    const std::int32_t reached = follow_redirects(hop, values, connection, reader, nullptr, std::string(), sent);
    if (reached != NIMBREL_DOWNLOAD_OK) return reached;
    const ResponseHead& head = reader->head();
    const std::string where = failure::address_shown(hop.address);
    // Only a signature that is not there (404, 410) is the signature's fault; any other failure
    // of its fetch is the download's, as download_file would meet it.
    if (head.status_valid && (head.status == 404 || head.status == 410)) {
        return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                      "no signature at " + where + " (" + head.status_line + ")");
    }
    if (!response_acceptable(head)) {
        return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                      "the signature at " + where + " could not be had: " + answer_sentence(hop, head));
    }
    BoundedTextSink sink(kMaxSignatureFileSize);
    BodyProgress state(head.length);
    const BodyEnd end = receive_body(*connection, *reader, sink, nullptr, state);
    // BoundedTextSink's write fails only past its limit, so this end means the body was too long.
    if (end == BodyEnd::write_failed) {
        return failed(texts::kSignatureInvalid, NIMBREL_DOWNLOAD_SIGNATURE_INVALID,
                      "the signature at " + where + " is longer than " + std::to_string(kMaxSignatureFileSize) +
                          " bytes: it is not one");
    }
    // Any other unfinished end is reported with the bytes received so far against the length the
    // head announced.
    if (end != BodyEnd::complete) {
        return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                      "the signature at " + where + " could not be had: " +
                          ended_sentence(hop.route.connect_host, *reader, sink.text.size(), head.length));
    }
    // bytes is written only here, so on every failure it keeps what the caller passed in.
    bytes.swap(sink.text);
    return NIMBREL_DOWNLOAD_OK;
}

}  // namespace nimbrel
