/*
 * Turns failures into a trace text on standard output and a result. A thread-local counter lets
 * QuietTraces silence the traces while failure::say still records the account.
 */
#include "download_result.h"

#include <cstdio>

#include "console_texts.h"
#include "failure.h"
#include "nimbrel.h"
#include "platform/platform.h"

namespace nimbrel {

namespace {

// This is a count, not a flag, so nested QuietTraces work. Being thread_local, it silences only
// its own thread.
thread_local int quiet_ = 0;

}  // namespace

QuietTraces::QuietTraces() { ++quiet_; }

QuietTraces::~QuietTraces() { --quiet_; }

std::int32_t traced(const char* text, std::int32_t result) {
    if (quiet_ > 0) return result;
    std::fputs(text, stdout);
    std::fflush(stdout);
    return result;
}

std::int32_t failed(const char* text, std::int32_t result, const std::string& sentence) {
    // The account is recorded even when traces are quiet.
    failure::say(sentence);
    return traced(text, result);
}

std::int32_t send_failed(const std::string& peer) {
    // The socket error is read first, before failure::say and the error text call run.
    const int error = WSAGetLastError();
    failure::say("sending the request to " + peer + " failed: " + platform::last_socket_error_text());
    if (quiet_ > 0) return NIMBREL_DOWNLOAD_SEND_FAILED;
    std::printf(texts::kSendFailed, error);
    std::fflush(stdout);
    return NIMBREL_DOWNLOAD_SEND_FAILED;
}

const char* connect_failure_text(ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::startup_failed:
            return texts::kStartupFailed;
        case ConnectOutcome::resolve_failed:
            return texts::kResolveFailed;
        case ConnectOutcome::socket_failed:
            return texts::kSocketFailed;
        case ConnectOutcome::certificate_invalid:
            return texts::kCertificateInvalid;
        case ConnectOutcome::connected:
        case ConnectOutcome::address_unexpected:
        case ConnectOutcome::connect_failed:
        case ConnectOutcome::proxy_failed:
        case ConnectOutcome::tls_failed:
            break;
    }
    // Outcomes without a text of their own share the generic connect text.
    return texts::kConnectFailed;
}

}  // namespace nimbrel
