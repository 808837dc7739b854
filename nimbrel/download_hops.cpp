/*
 * Builds the hops of a download and follows them from one to the next. make_hop fills a Hop with
 * its address, user agent, route, chosen proxy and request. follow_redirects then uses
 * connect_and_ask for each hop; when an entry of a proxy list cannot be reached, it moves to the
 * next entry and builds the request anew. Once the request has gone out it opens the partial file,
 * and it checks every redirect before make_hop replaces the hop in place. response_acceptable and
 * answer_sentence judge the final answer's head and put into words why its body is not the file.
 */
#include "download_hops.h"

#include "ascii_text.h"
#include "console_texts.h"
#include "download_result.h"
#include "failure_sentences.h"
#include "failure.h"
#include "nimbrel.h"
#include "platform/platform.h"
#include "url_reference.h"
#include "wire.h"

namespace nimbrel {

namespace {

// The request for a hop: the whole address as its target when a proxy
// forwards it, the origin form otherwise (a tunnel's too).
bool build_hop_request(std::string& request, const char* url, const DownloadRoute& route,
                       const ProxyRoute& proxy, const std::string& user_agent) {
    // Only a clear-text hop through a proxy takes the absolute form, with the Host line that
    // forwarded_host_line gives. Every TLS hop, and every direct one, keeps route.host_line.
    if (proxy.through_proxy() && !route.tls) {
        return build_download_request(request, url, forwarded_host_line(route).c_str(), TargetForm::absolute,
                                      user_agent);
    }
    return build_download_request(request, url, route.host_line.c_str(), TargetForm::origin, user_agent);
}

ConnectionPlan hop_plan(const DownloadRoute& route, const ProxyRoute& proxy) {
    ConnectionPlan plan;
    plan.sockets_version = kDownloadSocketsVersion;
    plan.host = route.connect_host;
    plan.port = route.connect_port;
    plan.tls = route.tls;
    // Without a proxy, the plan's proxy field keeps its default.
    if (proxy.through_proxy()) plan.proxy = proxy.address;
    return plan;
}

// The hop by the next entry of its proxy's list, the request made anew for
// it (the whole address for a proxy, the path for a direct connection).
bool next_entry(Hop& hop) {
    // The request is built again because its target form depends on whether the new entry goes
    // through a proxy. False here ends follow_redirects with the "longer than a proxy of the list
    // can be sent" failure.
    hop.proxy = hop.proxy.next_entry();
    return build_hop_request(hop.request, hop.address.c_str(), hop.route, hop.proxy, hop.user_agent);
}

}  // namespace

TlsMode hop_tls(const Hop& hop, const Settings& values) {
    // For download_update this gives TlsMode::on whatever the setting says, so redirect_allowed
    // lets such hops go to https.
    return hop.rules == RouteRules::download_update ? TlsMode::on : tls_mode(values);
}

std::string route_peer(const DownloadRoute& route) {
    // An IP-literal authority formats itself through with_port, which the header shows as
    // "[v6]:port". A name is joined by hand, so host "example.org" and port 443 give
    // "example.org:443".
    return route.authority.ip_literal() ? route.authority.with_port(route.connect_port)
                                        : route.connect_host + ":" + std::to_string(route.connect_port);
}

bool make_hop(Hop& hop, const std::string& address, const Settings& values) {
    hop.address = address;
    hop.user_agent = user_agent(values);
    // The route comes before the proxy because choose_proxy takes the route's authority host.
    hop.route = route_address(address.c_str(), tls_mode(values), hop.rules);
    hop.proxy = choose_proxy(values, address, is_https(address), hop.route.authority.host);
    // The request is built only for a sendable address. The hop's fields are already overwritten
    // when this returns false.
    return address_sendable(address.c_str(), hop.route) &&
           build_hop_request(hop.request, address.c_str(), hop.route, hop.proxy, hop.user_agent);
}

bool response_acceptable(const ResponseHead& head) {
    // A 206 answers a range request; none was made, so it is not the whole file.
    return head.status_valid && head.status / 100 == 2 && head.status != 206 && !head.transfer_coded &&
           !head.content_coded && head.framing != BodyFraming::invalid;
}

std::string answer_sentence(const Hop& hop, const ResponseHead& head) {
    const std::string& host = hop.route.connect_host;
    // A 407 is put down to the proxy only when the hop went through one. take_detail empties
    // whatever a lower layer left, and that detail, when present, stands in place of the generic
    // sentence.
    if (head.status_valid && head.status == kProxyAuthenticationRequired && hop.proxy.through_proxy()) {
        const std::string stood = failure::take_detail();
        return stood.empty() ? "the proxy " + proxy_shown(hop.proxy.address) + " asks for credentials (407)" : stood;
    }
    // These checks run in the same order as in response_acceptable. The last return is reached
    // only when the framing was invalid.
    if (!head.status_valid) return host + " answered with a status line that is not HTTP/1.x's: " + head.status_line;
    if (head.status / 100 != 2) return host + " answered " + head.status_line;
    if (head.status == 206) return host + " answered 206 Partial Content to a request for the whole file";
    if (head.content_coded) return host + " sent the file in a content coding, which is not undone";
    if (head.transfer_coded) return host + " sent the body in a transfer coding other than chunked";
    return host + "'s answer has malformed or disagreeing Content-Length fields";
}

bool is_redirect(const ResponseHead& head) {
    // The status must be valid and the Location present and non-empty. 300, 304 and 305 are never
    // followed.
    if (!head.status_valid || !head.has_location || head.location.empty()) return false;
    switch (head.status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return true;
        default:
            return false;
    }
}

bool redirect_allowed(const std::string& from, const std::string& to, TlsMode tls) {
    const std::string scheme = address_scheme(to);
    const bool to_https = equal_ignoring_case(scheme, "https");
    // The scheme is compared without regard to case, so "HTTPS" counts as https, while "ftp" is
    // refused here.
    if (!to_https && !equal_ignoring_case(scheme, "http")) return false;
    // Never from TLS to clear text, and to TLS only when TLS is on: what a
    // server wants over TLS is never sent in clear text to port 80.
    if (is_https(from) && !to_https) return false;
    // Traced: http to https with TLS off gives false, http to http gives true, and https to https
    // needs TLS on.
    return !to_https || tls == TlsMode::on;
}

Asking connect_and_ask(Connection& connection, const DownloadRoute& route, const ProxyRoute& proxy,
                       const std::string& request, std::unique_ptr<ResponseReader>& reader,
                       std::int32_t connect_failed, bool& sent, std::int32_t& result) {
    // The detail is thrown away only to clear it. answer_sentence may read it later, and it must
    // not come from an earlier route.
    failure::take_detail();  // what an earlier route's layers said is not this one's
    const ConnectOutcome connected = connection.open(hop_plan(route, proxy));
    // An entry of a script's list that cannot be reached: the next one is tried, unsaid.
    if ((connected == ConnectOutcome::proxy_failed || connected == ConnectOutcome::connect_failed) &&
        !proxy.fallbacks.empty()) {
        return Asking::next_entry;
    }
    const std::string peer = route_peer(route);
    if (connected != ConnectOutcome::connected) {
        // The sentence names the proxy only when the route goes through one.
        const std::string through = proxy.through_proxy() ? proxy_shown(proxy.address) : std::string();
        result = failed(connect_failure_text(connected), connect_failed,
                        connect_failure_sentence(connected, route.connect_host, peer, through));
        return Asking::failed;
    }
    switch (connection.ask(request, reader)) {
        case Asked::answered:
            sent = true;
            return Asking::answered;
        // On a failed send, sent is left as it was.
        case Asked::send_failed:
            result = send_failed(peer);
            return Asking::failed;
        case Asked::no_head:
            break;
    }
    // The request went out but no head came back, so nothing of the body has been had, and both
    // byte counts are 0.
    sent = true;
    result = failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                    ended_sentence(route.connect_host, *reader, 0, 0));
    return Asking::failed;
}

std::int32_t follow_redirects(Hop& hop, const Settings& values, std::unique_ptr<Connection>& connection,
                              std::unique_ptr<ResponseReader>& reader, PartialFile* partial,
                              const std::string& target, bool& sent) {
    // The mode is taken once. make_hop never changes hop.rules, so it holds for every redirect.
    const TlsMode tls = hop_tls(hop, values);
    for (int redirects = 0;; ++redirects) {
        // Only the first hop fails as NOT_SENT. Once a redirect has been followed, every failure
        // counts as incomplete.
        const std::int32_t hop_failed = redirects == 0 ? NIMBREL_DOWNLOAD_NOT_SENT : NIMBREL_DOWNLOAD_INCOMPLETE;
        std::int32_t result = NIMBREL_DOWNLOAD_OK;
        Asking asked = Asking::next_entry;
        while (asked == Asking::next_entry) {
            // Each attempt gets a new Connection, and the reset destroys the one before it.
            connection.reset(new Connection);
            asked = connect_and_ask(*connection, hop.route, hop.proxy, hop.request, reader, hop_failed, sent, result);
            if (asked == Asking::next_entry && !next_entry(hop)) {
                return failed(texts::kAddressInvalid, hop_failed,
                              "the request for " + failure::address_shown(hop.address) +
                                  " is longer than a proxy of the list can be sent");
            }
        }
        const PathText text = hop.rules == RouteRules::download_update ? PathText::utf8 : PathText::ansi;
        // The partial file is opened at most once, the first time a request has gone out. This
        // happens before a failure is returned, so a request that was sent but failed still leaves
        // the partial file open.
        if (sent && partial != nullptr && !partial->is_open() && !partial->open(target, text)) {
            return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                          "could not create " + partial->tried() + ": " + platform::last_error_text());
        }
        if (asked == Asking::failed) return result;
        const ResponseHead& head = reader->head();
        // A non-redirect answer returns OK even when its status is not 2xx. Callers judge it with
        // response_acceptable.
        if (!is_redirect(head)) return NIMBREL_DOWNLOAD_OK;
        // The redirect's own body is neither read nor saved.
        const std::string next = resolve_reference(hop.address, head.location);
        const std::string redirected = hop.route.connect_host + " redirected (" + head.status_line + ") to " +
                                       failure::address_shown(next);
        // redirects counts those already followed. With kMaxRedirects at 10, the eleventh redirect
        // fails the call.
        if (redirects == kMaxRedirects) {
            return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                          redirected + ", one redirect more than the " + std::to_string(kMaxRedirects) + " followed");
        }
        if (!redirect_allowed(hop.address, next, tls)) {
            return failed(texts::kDownloadIncomplete, NIMBREL_DOWNLOAD_INCOMPLETE,
                          redirected + ", which is not followed: only http and https, never from https to http, "
                                       "and to https only with TLS on");
        }
        // make_hop overwrites hop with the new address, and the next turn of the loop connects by
        // it.
        if (!make_hop(hop, next, values)) {
            return failed(texts::kAddressInvalid, NIMBREL_DOWNLOAD_INCOMPLETE,
                          redirected + ", an address that cannot be sent (a user part, a blank, or too long)");
        }
        // Reaching this point sets up the next turn of the loop, which sends the redirected
        // request.
        if (hop.proxy.kind == ProxyRoute::Kind::unusable) {
            return failed(texts::kConnectFailed, NIMBREL_DOWNLOAD_INCOMPLETE,
                          redirected + ", and the proxy for it cannot be used");
        }
    }
}

}  // namespace nimbrel
