#include "download_resume.h"

#include "console_texts.h"
#include "download_body.h"
#include "download_result.h"
#include "failure_sentences.h"
#include "failure.h"
#include "http_date.h"
#include "platform/platform.h"

namespace nimbrel {

namespace {

// A connection that broke this way may be asked for the rest: it closed or
// was cut, or a receive failed; a peer that trickles is not worth a second try.
bool resumable(ResponseReader::Failure failure) {
    return failure == ResponseReader::Failure::closed_in_body || failure == ResponseReader::Failure::reset ||
           failure == ResponseReader::Failure::receive_failed;
}

}  // namespace

ResumeBasis resume_basis(const ResponseHead& head) {
    ResumeBasis basis;
    basis.total = head.length;
    basis.etag = head.etag;
    basis.last_modified = head.last_modified;
    if (!head.etag.empty()) {
        // A weak ETag does not promise the same bytes, and beside it no date may be sent.
        if (head.etag.compare(0, 2, "W/") != 0) basis.validator = head.etag;
    } else {
        std::int64_t modified = 0;
        std::int64_t date = 0;
        if (parse_http_date(head.last_modified, modified) && parse_http_date(head.date, date) &&
            date - modified >= kStrongDateSeconds) {
            basis.validator = head.last_modified;
        }
    }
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
    // The same file: no validator that differs, and not none (a resume was asked under one).
    if (!answer.etag.empty() && answer.etag != basis.etag) return false;
    if (!answer.last_modified.empty() && answer.last_modified != basis.last_modified) return false;
    return !answer.etag.empty() || !answer.last_modified.empty();
}

std::int32_t transfer_body(const Hop& hop, std::unique_ptr<Connection>& connection,
                           std::unique_ptr<ResponseReader>& reader, PartialFile& partial, const BodyRules& rules) {
    const std::uint64_t limit = rules.exact_size ? rules.size : rules.at_most > 0 ? rules.at_most : FileSink::kNoLimit;
    FileSink file(partial.file(), rules.digest, limit);
    UpdateProgress update(file, rules.update_progress, rules.context, rules.size, rules.told_before);
    // A length that is not the statement's is refused before any of its body.
    auto wrong_length = [&rules](const ResponseHead& head) {
        return rules.exact_size && head.framing == BodyFraming::length && head.length != rules.size;
    };
    const std::string& host = hop.route.connect_host;
    auto not_the_size = [&](std::uint64_t length) {
        return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                      host + " sent " + failure::bytes_shown(length) + " where the statement signed says " +
                          std::to_string(rules.size) + " bytes");
    };
    if (wrong_length(reader->head())) return not_the_size(reader->head().length);
    BodyProgress state(reader->head().length);
    ResumeBasis basis = resume_basis(reader->head());
    for (int resumes = 0;; ++resumes) {
        const std::uint64_t had = state.received;
        const std::uint64_t taken = file.taken();
        const BodyEnd end =
            receive_body(*connection, *reader, file, rules.progress, state, rules.exact_size ? &update : nullptr);
        if (end == BodyEnd::cancelled) {
            return failed(texts::kCancelled, NIMBREL_DOWNLOAD_CANCELLED,
                          "the progress callback asked to stop after " + failure::bytes_shown(file.taken()));
        }
        if (end == BodyEnd::complete) {
            if (rules.exact_size && file.taken() != rules.size) return not_the_size(file.taken());
            return NIMBREL_DOWNLOAD_OK;
        }
        if (file.over_limit()) {
            if (!rules.exact_size) {
                return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                              host + " sent more than the " + std::to_string(limit) + " bytes it may");
            }
            return not_the_size(file.taken() + 1);
        }
        if (end == BodyEnd::write_failed) {
            return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                          "the body could not be written to the file beside the target: " + platform::last_error_text());
        }
        const bool brought_bytes = state.received > had || file.taken() > taken;
        if (resumes == kMaxResumes || !basis.possible || !brought_bytes || !resumable(reader->failure())) {
            std::string sentence = ended_sentence(host, *reader, file.taken(), basis.total);
            if (resumes == kMaxResumes) sentence += ", the " + std::to_string(kMaxResumes + 1) + "th break";
            else if (!basis.possible && resumable(reader->failure())) sentence += "; the answer allowed no resume";
            return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE, sentence);
        }
        // The broken connection goes before the next one is made.
        connection.reset(new Connection);
        bool resent = false;
        ProxyRoute same_proxy = hop.proxy;  // a resume goes by the route that was reached
        same_proxy.fallbacks.clear();
        std::int32_t result = NIMBREL_DOWNLOAD_INCOMPLETE;
        switch (connect_and_ask(*connection, hop.route, same_proxy,
                                resume_request(hop.request, file.taken(), basis.validator), reader,
                                NIMBREL_DOWNLOAD_INCOMPLETE, resent, result)) {
            case Asking::answered:
                break;
            case Asking::next_entry:
                // The route that was reached is gone: no other entry takes up the body.
                return failed(texts::kConnectFailed, NIMBREL_DOWNLOAD_INCOMPLETE,
                              "the proxy " + proxy_shown(same_proxy.address) + " was gone when the body was resumed");
            case Asking::failed:
                return result;
        }
        const ResponseHead& answer = reader->head();
        if (answer.status == 200 && response_acceptable(answer)) {
            // The file changed on the server: its new body, from its start.
            if (wrong_length(answer)) return not_the_size(answer.length);
            if (!partial.restart()) {
                return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                              "the file beside the target could not be emptied: " + platform::last_error_text());
            }
            file.restart();
            if (rules.digest != nullptr) rules.digest->restart();
            state.restart(answer.length);
            basis = resume_basis(answer);
        } else if (!resumed_answer_continues(answer, file.taken(), basis)) {
            return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                          host + " answered the resume from " + failure::bytes_shown(file.taken()) + " with " +
                              answer.status_line + ", which is not the rest of the same file");
        }
    }
}

}  // namespace nimbrel
