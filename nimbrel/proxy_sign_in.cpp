#include "proxy_sign_in.h"

#include "ascii_text.h"
#include "base64.h"

namespace nimbrel {

namespace {

const char* const kSchemeNames[] = {"Negotiate", "NTLM", "Basic"};

bool token68_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("-._~+/").find(c) != std::string::npos;
}

void skip_blanks(const std::string& text, std::size_t& at) {
    while (at < text.size() && is_blank(text[at])) ++at;
}

// A quoted string from its opening quote on, with its escapes.
void skip_quoted(const std::string& text, std::size_t& at) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
    }
    if (at < text.size()) ++at;
}

std::size_t token_end(const std::string& text, std::size_t at) {
    while (at < text.size() && is_token_char(text[at])) ++at;
    return at;
}

// One value's challenges: a scheme, then a token68 or auth-params
// (name=value, the value a token or a quoted string), the challenges and
// the params alike separated by commas.
void read_value(const std::string& text, std::vector<Challenge>& challenges) {
    std::size_t at = 0;
    while (at < text.size()) {
        skip_blanks(text, at);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        const std::size_t name_end = token_end(text, at);
        if (name_end == at) return;  // not a list of challenges: what was read stands
        std::size_t after = name_end;
        skip_blanks(text, after);
        if (after < text.size() && text[after] == '=' && !challenges.empty()) {
            // An auth-param of the challenge before: name=value.
            at = after + 1;
            skip_blanks(text, at);
            if (at < text.size() && text[at] == '"') {
                skip_quoted(text, at);
            } else {
                at = token_end(text, at);
            }
            continue;
        }
        Challenge challenge;
        challenge.scheme = text.substr(at, name_end - at);
        at = after;
        // A token68 stands alone: followed by the end or a comma.
        std::size_t end = at;
        while (end < text.size() && token68_character(text[end])) ++end;
        while (end < text.size() && text[end] == '=') ++end;
        std::size_t next = end;
        skip_blanks(text, next);
        if (end > at && (next == text.size() || text[next] == ',')) {
            challenge.token = text.substr(at, end - at);
            at = next;
        }
        challenges.push_back(challenge);
    }
}

}  // namespace

std::vector<Challenge> read_challenges(const std::vector<std::string>& values) {
    std::vector<Challenge> challenges;
    for (const std::string& value : values) read_value(value, challenges);
    return challenges;
}

std::string with_authorization(const std::string& request, const std::string& authorization, bool keep_alive) {
    std::string signed_in = request;
    static const std::string kClose = "Connection: close\r\n";
    const std::string::size_type close = signed_in.find(kClose);
    if (keep_alive && close != std::string::npos) signed_in.replace(close, kClose.size(), "Proxy-Connection: keep-alive\r\n");
    const std::string::size_type blank = signed_in.find("\r\n\r\n");
    if (blank != std::string::npos) signed_in.insert(blank + 2, "Proxy-Authorization: " + authorization + "\r\n");
    return signed_in;
}

bool ProxySignIn::answer(const ResponseHead& head, std::string& authorization, bool& continues) {
    const std::vector<Challenge> challenges = read_challenges(head.proxy_challenges);
    if (exchange_ != nullptr) {
        // The exchange goes on where the proxy answers its scheme with a token.
        for (const Challenge& challenge : challenges) {
            std::string input, output;
            if (!equal_ignoring_case(challenge.scheme, kSchemeNames[current_]) || challenge.token.empty() ||
                !base64_decode(challenge.token, input)) {
                continue;
            }
            const platform::SecurityExchange::Step step = exchange_->step(input, output);
            if (step != platform::SecurityExchange::Step::failed && !output.empty()) {
                authorization = std::string(kSchemeNames[current_]) + " " + base64_encoded(output);
                continues = step == platform::SecurityExchange::Step::more;
                return true;
            }
            break;
        }
        exchange_.reset();  // that scheme's round is over
    }
    for (int scheme = negotiate; scheme < schemes; ++scheme) {
        if (tried_[scheme]) continue;
        bool offered = false;
        for (const Challenge& challenge : challenges) offered = offered || equal_ignoring_case(challenge.scheme, kSchemeNames[scheme]);
        if (!offered) continue;
        tried_[scheme] = true;
        if (start(static_cast<Scheme>(scheme), authorization, continues)) return true;
    }
    return false;
}

std::string ProxySignIn::why_it_stands(const ResponseHead& head) const {
    const std::string where = proxy_shown(proxy_);
    if (!answered_.empty()) {
        std::string tried;
        for (std::size_t i = 0; i < answered_.size(); ++i) tried += (i == 0 ? "" : " then ") + std::string(kSchemeNames[answered_[i]]);
        return where + " refused the credentials (407, " + tried + " tried)";
    }
    std::string offered;
    for (const Challenge& challenge : read_challenges(head.proxy_challenges)) {
        offered += (offered.empty() ? "" : ", ") + challenge.scheme;
    }
    if (offered.empty()) return where + " asks for credentials (407) and offers no scheme";
    return where + " asks for credentials (407, it offers " + offered +
           "), and none of them could be answered: Basic needs the credentials written in the proxy's address";
}

bool ProxySignIn::start(Scheme scheme, std::string& authorization, bool& continues) {
    if (scheme == basic) {
        if (!proxy_.has_credentials) return false;
        answered_.push_back(basic);
        authorization = "Basic " + base64_encoded(proxy_.user + ":" + proxy_.password);
        continues = false;
        return true;
    }
    exchange_ = platform::start_security_exchange(
        scheme == negotiate ? platform::SecurityPackage::negotiate : platform::SecurityPackage::ntlm, proxy_.host);
    std::string output;
    const platform::SecurityExchange::Step step =
        exchange_ == nullptr ? platform::SecurityExchange::Step::failed : exchange_->step(std::string(), output);
    if (step == platform::SecurityExchange::Step::failed || output.empty()) {
        exchange_.reset();
        return false;
    }
    current_ = scheme;
    answered_.push_back(scheme);
    authorization = std::string(kSchemeNames[scheme]) + " " + base64_encoded(output);
    continues = step == platform::SecurityExchange::Step::more;
    return true;
}

}  // namespace nimbrel
