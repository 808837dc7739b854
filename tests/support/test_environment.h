// The settings and names the tests run with (tests/support/test_settings.env
// and tests/support/hosts).
#pragma once

namespace env {

// From tests/support/test_settings.env, through the build.
constexpr const char* kServiceHost = NIMBREL_TEST_SERVICE_HOST;
constexpr const char* kServiceAddress = NIMBREL_TEST_EXPECTED_SERVICE_ADDRESS;
constexpr const char* kTokenSecret = NIMBREL_TEST_TOKEN_SECRET;
constexpr const char* kOtherAddress = "127.0.0.6";        // second address of the multi- names
constexpr const char* kElsewhereHost = "elsewhere.nimbrel.test";  // resolves to 127.0.0.9
constexpr const char* kElsewhereAddress = "127.0.0.9";
constexpr const char* kFilesHost = "files.nimbrel.test";  // resolves to 127.0.0.7
constexpr const char* kFilesAddress = "127.0.0.7";
constexpr const char* kRefusedHost = "refused.nimbrel.test";  // nothing listens there
constexpr const char* kUnknownHost = "nowhere.nimbrel.test";  // does not resolve
constexpr const char* kProxyHost = "proxy.nimbrel.test";  // resolves to 127.0.0.30
constexpr const char* kProxyAddress = "127.0.0.30";
constexpr const char* kProxy2Host = "proxy2.nimbrel.test";  // resolves to 127.0.0.32

// Hosts of several addresses, in the order the resolver gives them.
constexpr const char* kV6OnlyHost = "v6only.nimbrel.test";            // ::1
constexpr const char* kDualHost = "dual.nimbrel.test";                // ::1, 127.0.0.12
constexpr const char* kDropsFirstHost = "drops-first.nimbrel.test";   // 127.0.0.50, 127.0.0.51
constexpr const char* kRefusesFirstHost = "refuses-first.nimbrel.test";  // 127.0.0.52, 127.0.0.53
constexpr const char* kDeadHost = "dead.nimbrel.test";                // ::1, 127.0.0.60, 127.0.0.61
constexpr const char* kDroppedHost = "dropped.nimbrel.test";          // 127.0.0.62, 127.0.0.63

}  // namespace env
