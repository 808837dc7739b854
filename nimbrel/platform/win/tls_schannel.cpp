// TLS on Windows goes through Schannel, loaded when first needed so that the
// DLL's import table stays as it is. Until it is there, a TLS download fails
// as a handshake would: never in clear text.
#include "transport.h"

namespace nimbrel {

std::unique_ptr<Transport> start_tls(SOCKET, const std::string&, TlsStart& outcome) {
    outcome = TlsStart::failed;
    return nullptr;
}

}  // namespace nimbrel
