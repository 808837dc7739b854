// The settings and names the native tests run with (see tests/CMakeLists.txt
// and tests/support/hosts).
#pragma once

namespace env {

constexpr const char* kServiceHost = "svc.nimbrel.test";
constexpr const char* kServiceAddress = "127.0.0.5";
constexpr const char* kTokenSecret = "Tk9-secret";
constexpr const char* kOtherAddress = "127.0.0.6";        // second address of the multi- names
constexpr const char* kElsewhereHost = "elsewhere.nimbrel.test";  // resolves to 127.0.0.9
constexpr const char* kElsewhereAddress = "127.0.0.9";
constexpr const char* kFilesHost = "files.nimbrel.test";  // resolves to 127.0.0.7
constexpr const char* kFilesAddress = "127.0.0.7";
constexpr const char* kRefusedHost = "refused.nimbrel.test";  // nothing listens there
constexpr const char* kUnknownHost = "nowhere.nimbrel.test";  // does not resolve

}  // namespace env
