// The bottom layer: a connected socket, under the stall rule from the
// connect on.
#pragma once

#include "net/stall_watch.h"
#include "platform/platform.h"
#include "platform/stream.h"

namespace nimbrel {

class SocketStream final : public Stream {
public:
    // Takes s, connected; the stall rule counts from here.
    explicit SocketStream(SOCKET s) : socket_(s), watch_(s) {}
    ~SocketStream() override { closesocket(socket_); }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    bool send(const char* bytes, std::size_t length) override;
    // A receive that a signal interrupted, or whose time-out ran out before
    // the stall deadline, is asked again; past the deadline it is stalled.
    Received receive(char* into, std::size_t size) override;

private:
    SOCKET socket_;
    StallWatch watch_;
};

}  // namespace nimbrel
