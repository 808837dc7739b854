// The exact bytes of the service request and of a download's request, as a peer must see them.
#pragma once

#include <string>

namespace expected {

// Tests compare these bytes exactly, so the header order, the CRLF endings and the blank line that
// ends the head all matter; host is pasted in as given.
inline std::string service_request(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" +
           "Connection: close\r\n"
           "Content-Length: 0\r\n"
           "Cache-Control: max-age=0\r\n"
           "User-Agent: Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535.1 (KHTML, like Gecko) "
           "Chrome/15.0.849.0 Safari/535.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "\r\n";
}

inline std::string download_request(const std::string& target, const std::string& host_line) {
    return "GET " + target + " HTTP/1.1\r\n"
           "Accept:*/*\r\n"
           "Accept-Language: zh-cn\r\n"
           "Accept-Encoding: identity\r\n"
           "Host: " + host_line + "\r\n"
           "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/31.0.1650.63 Safari/537.36\r\n"
           "Connection: close\r\n"
           "\r\n";
}

}  // namespace expected
