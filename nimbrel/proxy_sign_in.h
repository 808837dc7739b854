// Signing in to a proxy that answers 407: the challenges of its
// Proxy-Authenticate fields, and the answers to them. Negotiate (Kerberos)
// and NTLM are answered with the logged-on user's own credentials through
// the platform's security library; Basic only with the credentials written
// in the proxy's own address. The schemes the proxy offers are tried in the
// order Negotiate, NTLM, Basic, one round each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http_message.h"
#include "platform/platform.h"
#include "proxy.h"

namespace nimbrel {

struct Challenge {
    std::string scheme;  // as sent
    std::string token;   // the token68 after the scheme, if it has one (a continuing exchange's)
};

// The challenges of Proxy-Authenticate values, each value a list of them
// ("Negotiate, NTLM, Basic realm=\"proxy, Inc.\"").
std::vector<Challenge> read_challenges(const std::vector<std::string>& values);

// A Proxy-Authorization line added to a request: before its blank line, and
// with "Proxy-Connection: keep-alive" in place of "Connection: close" when
// the exchange needs the proxy to keep the connection for its next leg.
std::string with_authorization(const std::string& request, const std::string& authorization, bool keep_alive);

class ProxySignIn {
public:
    explicit ProxySignIn(const ProxyAddress& proxy) : proxy_(proxy) {}

    // The answer to a 407's head: authorization gets the value of the
    // Proxy-Authorization field for the next request, continues whether the
    // exchange needs the proxy's reply on the same connection. False when no
    // scheme is left to try: the 407 stands.
    bool answer(const ResponseHead& head, std::string& authorization, bool& continues);

    // Why a 407 (its head given) stands, in words: the schemes answered and
    // refused, or the ones offered that none could answer. No credentials.
    std::string why_it_stands(const ResponseHead& head) const;

private:
    enum Scheme { negotiate, ntlm, basic, schemes };
    bool start(Scheme scheme, std::string& authorization, bool& continues);

    const ProxyAddress& proxy_;
    bool tried_[schemes] = {false, false, false};
    Scheme current_ = schemes;  // the scheme whose exchange is going on
    std::vector<Scheme> answered_;  // the schemes whose round was begun, in order
    std::unique_ptr<platform::SecurityExchange> exchange_;
};

}  // namespace nimbrel
