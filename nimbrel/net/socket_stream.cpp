/*
 * Sends and receives on a connected socket, with receives governed by a StallWatch. send loops
 * until every byte has gone out. receive asks the watch before each recv and reports the bytes to
 * it afterwards, so a slow or silent peer ends as stalled once the watch's deadline passes.
 */
#include "net/socket_stream.h"

#include <climits>

namespace nimbrel {

bool SocketStream::send(const char* bytes, std::size_t length) {
    while (length > 0) {
        // A length over INT_MAX goes out in pieces of INT_MAX bytes, since send_once takes an int
        // count.
        const int piece = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        const int sent = platform::send_once(socket_, bytes, piece);
        // A result of zero or a failure ends the send. A partial send advances the pointer and
        // goes round again.
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

Received SocketStream::receive(char* into, std::size_t size) {
    // A buffer larger than INT_MAX is filled with at most INT_MAX bytes per call.
    const int wanted = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    while (true) {
        if (!watch_.before_receive()) return Received{ReceiveStatus::stalled, 0};
        const int n = ::recv(socket_, into, wanted, 0);
        if (n > 0) {
            watch_.received(static_cast<std::size_t>(n));
            return Received{ReceiveStatus::data, static_cast<std::size_t>(n)};
        }
        // Zero bytes is an orderly close by the peer.
        if (n == 0) return Received{ReceiveStatus::closed, 0};
        switch (platform::last_socket_failure()) {
            case platform::SocketFailure::interrupted:
            case platform::SocketFailure::timed_out:
                continue;  // before the deadline: ask again
            case platform::SocketFailure::reset:
                return Received{ReceiveStatus::reset, 0};
            case platform::SocketFailure::other:
                return Received{ReceiveStatus::failed, 0};
        }
    }
}

}  // namespace nimbrel
