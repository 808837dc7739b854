// What every layer of a connection is, and what one receive ended in. The
// layers (the socket, a proxy's tunnel, TLS) are each a Stream over the one
// below it; a layer is made by its connect function (connect_attempts,
// open_tunnel, start_tls), which gives the stream or says why it could not,
// and closed by its destruction, which closes it and then the layer below.
#pragma once

#include <cstddef>

namespace nimbrel {

// What one receive ended in. It is carried up as it is, from the socket
// through every layer to the response reader, and becomes a result code or
// a trace text only at the export's edge.
enum class ReceiveStatus {
    data,     // at least one byte arrived
    closed,   // the peer ended the stream in order: a close, or TLS's close_notify
    reset,    // the stream was cut: a reset, or a TLS stream that ended without close_notify
    stalled,  // the stall rule gave the transfer up
    failed,   // any other failure of the socket or of TLS
};

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    std::size_t size = 0;  // with data: how many bytes arrived (at least 1)
};

class Stream {
public:
    virtual ~Stream() = default;
    // Sends all length bytes; false when the stream failed (where the socket
    // did, WSAGetLastError says why). Never raises a signal.
    virtual bool send(const char* bytes, std::size_t length) = 0;
    // Waits for at least one byte and gives up to size of them, or says how
    // the stream ended. Under the stall rule from the connect on.
    virtual Received receive(char* into, std::size_t size) = 0;
};

}  // namespace nimbrel
