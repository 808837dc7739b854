#include "signature_fetch.h"

#include <memory>

#include "console_texts.h"
#include "download_body.h"
#include "download_result.h"
#include "minisign.h"
#include "nimbrel.h"

namespace nimbrel {

namespace {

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

}  // namespace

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

}  // namespace nimbrel
