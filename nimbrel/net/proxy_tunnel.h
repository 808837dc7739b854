// What goes to an HTTP proxy: a request and its answer, signed in where the
// proxy asks (407), and the tunnel layer, which CONNECT opens through it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/connect_outcome.h"
#include "net/message_stream.h"
#include "platform/stream.h"
#include "proxy_address.h"
#include "response_reader.h"

namespace nimbrel {

// A new connection to the same proxy, or null when it cannot be had.
using Reconnect = std::function<std::unique_ptr<Stream>()>;

enum class Asked { answered, send_failed, no_head };

// Sends request over through and reads its answer's head into reader, made
// anew for each answer. With sign_in, a 407 is answered as the proxy asks
// (ProxySignIn) and the request sent again: on the same stream where the
// proxy keeps it, else on one from reconnect. The last answer stands.
Asked ask_signing_in(MessageStream& through, const Reconnect& reconnect, const ProxyAddress* sign_in,
                     const std::string& request, std::unique_ptr<ResponseReader>& reader);

// The tunnel layer: asks the proxy behind through for a tunnel to authority
// ("host:port", "[v6]:port"), signed in where it asks. The tunnel once the
// proxy answers 2xx; else null, with proxy_failed.
std::unique_ptr<Stream> open_tunnel(MessageStream through, const Reconnect& reconnect, const ProxyAddress& proxy,
                                    const std::string& authority, ConnectOutcome& outcome);

}  // namespace nimbrel
