#include "update_check.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "platform/platform.h"
#include "query_address.h"
#include "service_channel.h"
#include "settings.h"
#include "token.h"

namespace nimbrel {

namespace {

constexpr std::size_t kMaxVersionLength = kVersionTextSize - 1;

// Takes the component at position up to the "." at dot into buffer and moves
// position onto that "."; an empty component moves position past it.
void take_component(const char*& position, const char* dot, char (&buffer)[kVersionTextSize]) {
    if (position == dot) {
        ++position;
        return;
    }
    std::size_t length = static_cast<std::size_t>(dot - position);
    if (length > kMaxVersionLength) length = kMaxVersionLength;
    std::memcpy(buffer, position, length);
    position = dot;
}

void write_trace_line(const char* label, const char* value) {
    std::fputs(label, stdout);
    std::fputs(value, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int component_value(const char* text) {
    // strtol saturates at the range of long, which is wider than 32 bits on
    // some platforms; clamp to the 32-bit range atoi is meant to give.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

double rest_value(const char* text) { return platform::c_strtod(text); }

int compare_versions(const char* a, const char* b) {
    char component_a[kVersionTextSize];
    char component_b[kVersionTextSize];
    while (*a != '\0' && *b != '\0') {
        std::memset(component_a, 0, sizeof component_a);
        std::memset(component_b, 0, sizeof component_b);
        const char* dot_a = std::strchr(a, '.');
        const char* dot_b = std::strchr(b, '.');
        if (dot_a == nullptr || dot_b == nullptr) break;
        take_component(a, dot_a, component_a);
        take_component(b, dot_b, component_b);
        const int value_a = component_value(component_a);
        const int value_b = component_value(component_b);
        if (value_a < value_b) return -1;
        if (value_a > value_b) return 1;
    }
    const double rest_a = rest_value(a);
    const double rest_b = rest_value(b);
    if (rest_a < rest_b) return -1;
    if (rest_a > rest_b) return 1;
    return 0;
}

bool decide_update(const std::string& answer, const char* current_version, std::string& address) {
    // The answer is taken as text up to its first NUL.
    const char* text = answer.c_str();
    const char* tilde = std::strchr(text, '~');
    if (tilde == nullptr) return false;

    const std::size_t newest_length = static_cast<std::size_t>(tilde - text);
    char newest[kVersionTextSize];
    std::memset(newest, 0, sizeof newest);
    std::memcpy(newest, text, newest_length < kMaxVersionLength ? newest_length : kMaxVersionLength);

    write_trace_line("cur version:", current_version);
    write_trace_line("now version:", newest);

    // A cut newest version could compare wrongly: offer nothing for it.
    if (newest_length > kMaxVersionLength) return false;
    if (compare_versions(current_version, newest) != -1) return false;
    address.assign(tilde + 1);
    return true;
}

bool check_for_update(const char* uid, const char* soft_id, const char* current_version,
                      std::string& address) {
    const Settings& values = settings();
    const std::string problem = settings_problem(values);
    if (!problem.empty()) {
        failure::say(problem + ": no query is sent");
        return false;
    }
    const std::string token = make_request_token(soft_id, values.token_secret);
    const std::string query = build_query_address(values.service_host, QueryKind::update, uid, soft_id, token);
    const std::string answer = ask_update_service(values, query);
    // A failed query has said why; an answer without "~" is not the service's update answer.
    if (failure::text()[0] == '\0' && answer.find('~') == std::string::npos) {
        failure::say(values.service_host + "'s answer to the update query has no \"~\": it is no update answer");
    }
    return decide_update(answer, current_version, address);
}

}  // namespace nimbrel
