/*
 * Parses one HTTP/1.1 response as a byte-driven state machine. take routes bytes by state: header
 * bytes go to take_header until end_header parses the head and chooses the body framing. Body
 * bytes then go straight to the sink (length, to_close) or through take_chunked, which hands each
 * framing byte to chunk_byte. Interim 1xx heads are dropped and header reading starts again, while
 * header_total_ keeps counting across them and the trailer against max_header_. Once fail sets
 * failed, take returns 0 and closed and connection_ended leave it as it is, so the first failure
 * recorded stays.
 */
#include "response_reader.h"

#include <algorithm>
#include <cstring>

#include "ascii_text.h"

namespace nimbrel {

namespace {

// qdtext of RFC 9110 (and what a backslash may quote, less the quote and backslash themselves).
bool is_quoted_text(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Accepts tab, space and visible ASCII except the quote (0x22) and backslash (0x5c), plus
    // every byte from 0x80 up.
    return u == '\t' || u == ' ' || u == 0x21 || (u >= 0x23 && u <= 0x5b) || (u >= 0x5d && u <= 0x7e) || u >= 0x80;
}

bool ends_with_crlf_crlf(const std::string& text) {
    const std::size_t n = text.size();
    // The size check comes first so a header shorter than four bytes is never indexed before its
    // start.
    return n >= 4 && text[n - 4] == '\r' && text[n - 3] == '\n' && text[n - 2] == '\r' && text[n - 1] == '\n';
}

}  // namespace

ResponseReader::ResponseReader(HeaderRule rule, std::size_t max_header) : rule_(rule), max_header_(max_header) {}

void ResponseReader::fail(Failure why) {
    state_ = State::failed;
    failure_ = why;
}

std::size_t ResponseReader::take(const char* bytes, std::size_t size, BodySink& sink) {
    // After the final header the caller looks at the head before any body.
    if (state_ == State::header) return take_header(bytes, size);
    // A complete or failed reader takes nothing, so the caller sees 0 bytes used.
    if (state_ != State::body) return 0;
    switch (head_.framing) {
        case BodyFraming::length: {
            // Only what the body still lacks is taken: with size 100 and left_ 30, 30 bytes go to
            // the sink, the message completes, and the caller keeps the other 70.
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
            if (piece > 0 && !sink.write(bytes, piece)) {
                fail(Failure::sink_failed);
                return 0;
            }
            left_ -= piece;
            taken_ += piece;
            if (left_ == 0) state_ = State::complete;
            return piece;
        }
        // Every byte belongs to the body until closed() marks the message complete.
        case BodyFraming::to_close:
            if (size > 0 && !sink.write(bytes, size)) {
                fail(Failure::sink_failed);
                return 0;
            }
            taken_ += size;
            return size;
        case BodyFraming::chunked:
            return take_chunked(bytes, size, sink);
        // end_header already fails an invalid framing, so a reader in body never gets here.
        case BodyFraming::invalid:
            break;
    }
    return 0;
}

std::size_t ResponseReader::take_header(const char* bytes, std::size_t size) {
    std::size_t used = 0;
    while (used < size && state_ == State::header) {
        const char c = bytes[used++];
        header_ += c;
        ++header_total_;
        // taken_ counts header bytes too, not only body bytes.
        ++taken_;
        bool ended = false;
        // The tail is checked only when an LF arrives, since only an LF can complete CR LF CR LF.
        if (rule_ == HeaderRule::crlf_crlf) {
            ended = c == '\n' && ends_with_crlf_crlf(header_);
        } else if (c == '\n') {
            // A line ends the header when it held only CRs: in "OK\r\n\r\n" the count is 2 at the
            // first LF, is reset, the CR leaves it at 0, and the next LF ends the header.
            ended = line_count_ == 0;
            line_count_ = 0;
        } else if (c != '\r') {
            ++line_count_;
        }
        if (ended) {
            end_header();
        } else if (header_total_ > max_header_) {
            fail(Failure::header_too_long);
        }
    }
    return used;
}

void ResponseReader::end_header() {
    head_ = parse_response_head(header_);
    if (!head_.fields_sound) {
        fail(Failure::field_invalid);
        return;
    }
    // A status is treated as interim only when it parsed as valid and lies in 100 to 199.
    const bool interim = head_.status_valid && head_.status / 100 == 1;
    if (interim && head_.status == 101) {
        fail(Failure::switching_protocols);
        return;
    }
    if (interim) {
        // 100 Continue, 103 Early Hints and the like: the final response follows.
        header_.clear();
        line_count_ = 0;
        // header_total_ is kept, so the next header is still bounded by what the earlier ones
        // used.
        head_ = ResponseHead();
        return;
    }
    state_ = State::body;
    switch (head_.framing) {
        case BodyFraming::length:
            left_ = head_.length;
            // A Content-Length of 0 completes here, so take never reads any body bytes.
            if (left_ == 0) state_ = State::complete;
            break;
        case BodyFraming::chunked:
            chunk_ = Chunk::size;
            chunk_size_ = 0;
            chunk_digits_ = 0;
            break;
        case BodyFraming::to_close:
            break;
        case BodyFraming::invalid:
            fail(Failure::length_fields);
            break;
    }
    // This check runs only while a body is still to be read: a failed head or a zero length skips
    // it.
    if (state_ == State::body && head_.transfer_coded) fail(Failure::unknown_coding);
}

std::size_t ResponseReader::take_chunked(const char* bytes, std::size_t size, BodySink& sink) {
    std::size_t used = 0;
    while (used < size && state_ == State::body) {
        if (chunk_ == Chunk::data) {
            // A piece never runs past the current chunk, and the bytes after it stay for the
            // framing.
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - used, left_));
            if (!sink.write(bytes + used, piece)) {
                fail(Failure::sink_failed);
                return used;
            }
            used += piece;
            taken_ += piece;
            left_ -= piece;
            // Each chunk's data must be followed by CR LF, which chunk_byte checks next.
            if (left_ == 0) chunk_ = Chunk::data_cr;
            continue;
        }
        ++taken_;
        // fail leaves body, so the loop stops on the first malformed byte.
        if (!chunk_byte(bytes[used++])) fail(Failure::chunk_framing);
    }
    return used;
}

// One byte of the chunked framing outside chunk data; false when it is malformed.
bool ResponseReader::chunk_byte(char c) {
    // A zero size is the last chunk and moves on to the trailer. Any other size adds to decoded_
    // and opens a data run of that length.
    auto size_line_ended = [this] {
        if (chunk_size_ == 0) {
            chunk_ = Chunk::trailer_start;
            return true;
        }
        // The whole body is counted in a double elsewhere: exact up to 2^53.
        if (chunk_size_ > kMaxBodyLength - decoded_) return false;
        decoded_ += chunk_size_;
        left_ = chunk_size_;
        chunk_ = Chunk::data;
        return true;
    };
    // After a size, a name or a value: another extension, or the line's end.
    auto extension_or_end = [this, &size_line_ended](char c) {
        if (c == ';') {
            chunk_ = Chunk::ext_start;
            return true;
        }
        if (c == '\r') {
            chunk_ = Chunk::size_lf;
            return true;
        }
        // A bare LF is accepted as the end of a size line, as well as CR LF.
        return c == '\n' && size_line_ended();
    };
    switch (chunk_) {
        case Chunk::size: {
            const int digit = hex_value(c);
            if (digit >= 0) {
                // Hex digits build the size, so "1a" gives 1 and then 26. Failing as soon as it
                // passes kMaxBodyLength stops the value from growing any further.
                chunk_size_ = chunk_size_ * 16 + static_cast<std::uint64_t>(digit);
                ++chunk_digits_;
                return chunk_size_ <= kMaxBodyLength;
            }
            // A size line must start with at least one hex digit.
            if (chunk_digits_ == 0) return false;
            if (is_blank(c)) {
                // Blanks after the size belong to an extension that must follow.
                chunk_ = Chunk::blank_before_ext;
                return true;
            }
            return extension_or_end(c);
        }
        case Chunk::blank_before_ext:
            if (is_blank(c)) return true;
            chunk_ = Chunk::ext_start;
            // After blanks, only ';' may follow; a CR or LF fails here.
            return c == ';';
        case Chunk::ext_start:
            if (is_blank(c)) return true;
            chunk_ = Chunk::ext_name;
            // An extension name must start with a token character.
            return is_token_char(c);
        case Chunk::ext_name:
            if (is_token_char(c)) return true;
            if (is_blank(c)) {
                chunk_ = Chunk::ext_name_blank;
                return true;
            }
            if (c == '=') {
                chunk_ = Chunk::ext_value_start;
                return true;
            }
            return extension_or_end(c);
        case Chunk::ext_name_blank:
            if (is_blank(c)) return true;
            if (c == '=') {
                chunk_ = Chunk::ext_value_start;
                return true;
            }
            chunk_ = Chunk::ext_start;
            return c == ';';
        case Chunk::ext_value_start:
            if (is_blank(c)) return true;
            if (c == '"') {
                chunk_ = Chunk::ext_quoted;
                return true;
            }
            chunk_ = Chunk::ext_token;
            return is_token_char(c);
        case Chunk::ext_token:
            if (is_token_char(c)) return true;
            // A byte that is not a token character ends the value and is read as if it came after
            // a value.
            [[fallthrough]];
        case Chunk::ext_value_end:
            if (is_blank(c)) {
                chunk_ = Chunk::blank_before_ext;
                return true;
            }
            return extension_or_end(c);
        case Chunk::ext_quoted:
            if (c == '"') {
                chunk_ = Chunk::ext_value_end;
                return true;
            }
            if (c == '\\') {
                chunk_ = Chunk::ext_escape;
                return true;
            }
            return is_quoted_text(c);
        case Chunk::ext_escape:
            chunk_ = Chunk::ext_quoted;
            // After a backslash, the quote and the backslash themselves are accepted, along with
            // any quoted text.
            return is_quoted_text(c) || c == '"' || c == '\\';
        case Chunk::size_lf:
            // After a CR on a size line, only LF is accepted.
            return c == '\n' && size_line_ended();
        case Chunk::data_cr:
            chunk_ = Chunk::data_lf;
            // Unlike a size line, chunk data must end with CR followed by LF; a bare LF is not
            // accepted.
            return c == '\r';
        case Chunk::data_lf:
            chunk_ = Chunk::size;
            chunk_size_ = 0;
            chunk_digits_ = 0;
            return c == '\n';
        case Chunk::trailer_start:
        case Chunk::trailer_line:
            // Trailer fields are read and dropped; they count as header bytes.
            if (++header_total_ > max_header_) return false;
            if (c == '\n') {
                // An LF on an empty trailer line ends the message. An LF after a line with content
                // starts a new trailer line.
                if (chunk_ == Chunk::trailer_start) {
                    state_ = State::complete;
                } else {
                    chunk_ = Chunk::trailer_start;
                }
                return true;
            }
            if (c == '\r' && chunk_ == Chunk::trailer_start) {
                chunk_ = Chunk::trailer_cr;
                return true;
            }
            chunk_ = Chunk::trailer_line;
            return true;
        case Chunk::trailer_cr:
            if (++header_total_ > max_header_) return false;
            // After the CR of the empty last line, only LF is accepted.
            if (c != '\n') return false;
            state_ = State::complete;
            return true;
        case Chunk::data:
            // Data bytes are handled in take_chunked and never arrive here.
            break;
    }
    return false;
}

void ResponseReader::closed() {
    // A reader that is already complete or failed is left as it is.
    if (state_ == State::header) {
        fail(Failure::closed_in_header);
    } else if (state_ == State::body) {
        if (head_.framing == BodyFraming::to_close) {
            state_ = State::complete;
        } else {
            fail(Failure::closed_in_body);
        }
    }
}

void ResponseReader::connection_ended(ReceiveStatus status) {
    if (status == ReceiveStatus::closed) {
        closed();
        return;
    }
    // A message that already ended keeps its state, whatever the receive reported.
    if (state_ != State::header && state_ != State::body) return;
    switch (status) {
        case ReceiveStatus::reset:
            fail(Failure::reset);
            break;
        case ReceiveStatus::stalled:
            fail(Failure::stalled);
            break;
        // This covers failed and also any other status, such as interrupted or timed_out, passed
        // on unchanged.
        default:
            fail(Failure::receive_failed);
            break;
    }
}

}  // namespace nimbrel
