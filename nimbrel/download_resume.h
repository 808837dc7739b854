// A body that breaks off: whether it may be resumed, the resume's request
// and its answer, and the body across its resumes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "body_digest.h"
#include "download_hops.h"
#include "http_message.h"
#include "net/connection.h"
#include "nimbrel.h"
#include "partial_file.h"
#include "response_reader.h"

namespace nimbrel {

constexpr int kMaxResumes = 5;  // of one body in one call

// A Last-Modified date is strong, and may be sent as If-Range, only as RFC
// 9110 section 8.8.2.2 and 13.1.5 say: the answer has no entity tag at all,
// and names a Date at least this long after the date.
constexpr std::int64_t kStrongDateSeconds = 60;

// What a broken body may be resumed with: a length, Accept-Ranges: bytes,
// and a strong validator, a strong ETag or else a strong Last-Modified date.
struct ResumeBasis {
    bool possible = false;
    std::uint64_t total = 0;    // the body's length
    std::string validator;      // sent as If-Range
    std::string etag;           // as the first response sent them, weak or strong
    std::string last_modified;
};
ResumeBasis resume_basis(const ResponseHead& head);

// The answer to a resume continues the body from have: a 206 without a
// coding whose Content-Range runs from have to the last byte of the same
// total, whose length is exactly that rest, and that is the same file: its
// ETag and its Last-Modified, each where it names one, the first
// response's, and at least one of them named where the first named one (RFC
// 9110 section 15.3.7.3: parts are combined only under one strong validator).
bool resumed_answer_continues(const ResponseHead& answer, std::uint64_t have, const ResumeBasis& basis);

// What a body is taken with besides the file.
struct BodyRules {
    BodyDigest* digest = nullptr;                    // hashed while it is written
    nimbrel_progress_callback progress = nullptr;    // download_file's percentages
    nimbrel_update_progress update_progress = nullptr;  // download_update's callback, and its context
    void* context = nullptr;
    // The exact length the body must have (a statement's size): a
    // Content-Length that differs fails before the body is read, and a body
    // without one fails at the first byte past it.
    bool exact_size = false;
    std::uint64_t size = 0;
    // Without exact_size, the most the body may have (0: no limit); a body
    // past it fails at its first byte past it.
    std::uint64_t at_most = 0;
    // What the update's callback was told before this body (a patch's
    // rebuilt bytes): it is told nothing until the body passes it.
    std::uint64_t told_before = 0;
};

// The final response's body into the partial file, as rules say. Where the connection breaks after bytes arrived and the response
// allows it (resume_basis), the same request goes again by the same route
// for the rest (Range, If-Range): a 206 that continues it exactly carries
// on, a 200 (the file changed) starts the body over, anything else fails.
// NIMBREL_DOWNLOAD_OK once the body is whole, else the call's result, traced.
// NIMBREL_DOWNLOAD_CANCELLED when the update's callback cancelled it.
std::int32_t transfer_body(const Hop& hop, std::unique_ptr<Connection>& connection,
                           std::unique_ptr<ResponseReader>& reader, PartialFile& partial, const BodyRules& rules);

}  // namespace nimbrel
