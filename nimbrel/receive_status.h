// What one receive ended in, as every layer from the transport up sees it.
#pragma once

#include <cstddef>

namespace nimbrel {

// What one receive ended in. It is carried up as it is, from the transport
// through the connection to the response reader, and becomes a result code
// or a trace text only at the export's edge.
enum class ReceiveStatus {
    data,         // at least one byte arrived
    closed,       // the peer ended the stream in order: a close, or TLS's close_notify
    reset,        // the stream was cut: a reset, or a TLS stream that ended without close_notify
    stalled,      // the stall rule gave the transfer up
    failed,       // any other failure of the socket or of TLS
    // Seen only between a transport and its connection, which asks again or
    // turns them into stalled:
    interrupted,  // a signal interrupted the receive before anything arrived
    timed_out,    // the receive time-out the stall watch set ran out
};

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    std::size_t size = 0;  // with data: how many bytes arrived (at least 1)
};

}  // namespace nimbrel
