/*
 * Sends the latest-version query: a settings problem is reported and answered with
 * kChannelStartFailed before anything is sent; otherwise soft_id is signed into a token, and the
 * query address built from it is asked of the update service.
 */
#include "latest_version.h"

#include "failure.h"
#include "query_address.h"
#include "service_channel.h"
#include "settings.h"
#include "token.h"

namespace nimbrel {

std::string query_latest_version(const char* uid, const char* soft_id) {
    const Settings& values = settings();
    const std::string problem = settings_problem(values);
    if (!problem.empty()) {
        failure::say(problem + ": no query is sent");
        return kChannelStartFailed;
    }
    const std::string token = make_request_token(soft_id, values.token_secret);
    const std::string address =
        build_query_address(values.service_host, QueryKind::latest_version, uid, soft_id, token);
    return ask_update_service(values, address);
}

}  // namespace nimbrel
