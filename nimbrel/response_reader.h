// Reads one HTTP/1.1 response as its bytes arrive, in pieces of any size:
// interim (1xx) responses are skipped, then the final response's head is
// parsed and its body handed on, decoded from the chunked coding where it
// has one, up to where the message ends. Both channels read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_message.h"
#include "platform/stream.h"

namespace nimbrel {

// Where a response's header ends.
enum class HeaderRule {
    crlf_crlf,   // at the first CR LF CR LF (the service channel's replies)
    empty_line,  // at an LF on a line that held nothing but CRs (downloads)
};

// Receives the body's bytes, decoded.
class BodySink {
public:
    // False stops the message (the bytes could not be kept).
    virtual bool write(const char* bytes, std::size_t size) = 0;
    // The buffer the bytes written so far point into is about to be reused:
    // whatever the sink holds on to of them must be taken now. False stops
    // the message as write does.
    virtual bool flush() { return true; }

protected:
    ~BodySink() = default;
};

// Collects the body as text.
class TextSink : public BodySink {
public:
    bool write(const char* bytes, std::size_t size) override {
        text.append(bytes, size);
        return true;
    }
    std::string text;
};

class ResponseReader {
public:
    enum class State {
        header,    // reading a response header
        body,      // the final response's head is in; its body is being read
        complete,  // the message has ended
        failed,
    };
    enum class Failure {
        none,
        header_too_long,      // the headers passed max_header bytes
        closed_in_header,     // the peer closed before the final header ended
        switching_protocols,  // a 101: no HTTP response follows
        field_invalid,        // a field value holds a NUL or a CR
        length_fields,        // malformed or disagreeing Content-Length fields
        unknown_coding,       // a transfer coding other than chunked, which cannot be undone
        chunk_framing,        // a chunk size, line end or trailer is malformed
        closed_in_body,       // the peer closed before the body's end
        sink_failed,          // the sink could not keep the bytes
        // The connection ended the message, as the receive said:
        reset,                // cut (a reset, or TLS without close_notify)
        stalled,              // given up by the stall rule
        receive_failed,       // any other failure of the socket or of TLS
    };

    // max_header bounds all header bytes taken, interim responses' and a
    // chunked body's trailer included.
    ResponseReader(HeaderRule rule, std::size_t max_header);

    // Takes up to size received bytes. Stops right after the final
    // response's header (so the caller can look at it before any of the
    // body), at the message's end, or at a failure; returns how many it took.
    std::size_t take(const char* bytes, std::size_t size, BodySink& sink);

    // The peer closed the connection: a body that runs to the close is
    // complete; any other unfinished message has failed.
    void closed();

    // A receive brought no bytes but status: closed is closed(); any other
    // end fails an unfinished message with the failure that names it.
    void connection_ended(ReceiveStatus status);

    State state() const { return state_; }
    Failure failure() const { return failure_; }
    // The final response's head and header text, once state is past header.
    const ResponseHead& head() const { return head_; }
    const std::string& header_text() const { return header_; }
    // Body bytes still to come when the head gave a length.
    std::uint64_t length_left() const { return left_; }
    // Bytes taken so far that belong to the message: headers, framing and body.
    std::uint64_t taken() const { return taken_; }

private:
    // Where the chunked framing is. A size line is
    // size [BWS ";" BWS name [BWS "=" BWS (token | quoted-string)]]... CR LF.
    enum class Chunk {
        size,
        blank_before_ext,  // blanks after the size or a value: only ";" may follow
        ext_start,     // after ";": blanks, then a name
        ext_name,
        ext_name_blank,  // blanks after a name: "=" or ";" follows
        ext_value_start,  // after "=": blanks, then a token or a quoted string
        ext_token,
        ext_quoted,
        ext_escape,      // after "\" in a quoted string
        ext_value_end,   // after a value: ";", blanks then ";", or the line's end
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_start,
        trailer_cr,
        trailer_line,
    };

    std::size_t take_header(const char* bytes, std::size_t size);
    void end_header();
    std::size_t take_chunked(const char* bytes, std::size_t size, BodySink& sink);
    bool chunk_byte(char c);
    void fail(Failure why);

    HeaderRule rule_;
    std::size_t max_header_;
    std::size_t header_total_ = 0;  // header bytes of every response so far, and trailer bytes
    State state_ = State::header;
    Failure failure_ = Failure::none;
    std::string header_;
    int line_count_ = 0;       // empty_line: bytes other than CR and LF since the last LF
    ResponseHead head_;
    std::uint64_t left_ = 0;   // bytes of the body (length) or of the current chunk (chunked)
    std::uint64_t decoded_ = 0;
    std::uint64_t chunk_size_ = 0;
    int chunk_digits_ = 0;
    Chunk chunk_ = Chunk::size;
    std::uint64_t taken_ = 0;
};

}  // namespace nimbrel
