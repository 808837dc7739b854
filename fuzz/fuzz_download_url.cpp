// Address split, request and target path building, and the refusals that
// guard them.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "download_address.h"
#include "http_message.h"
#include "partial_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    std::vector<char> url(input.begin(), split == std::string::npos ? input.end() : input.begin() + split);
    url.push_back('\0');
    const std::string save_path = split == std::string::npos ? std::string("D:/001.rar") : input.substr(split + 1).c_str();

    char host[nimbrel::kFixedTextSize];
    char file_name[nimbrel::kFixedTextSize];
    int port = 0;
    bool fits = false;
    nimbrel::split_download_url(url.data(), host, file_name, port, &fits);
    assert(std::strlen(host) < nimbrel::kFixedTextSize && std::strlen(file_name) < nimbrel::kFixedTextSize);
    assert(port == 80 || port == 443);
    assert((port == 443) == (std::strstr(url.data(), "https:") != nullptr));
    assert(std::strchr(host, '/') == nullptr && std::strchr(file_name, '/') == nullptr);
    // The file name is taken from the path: no query or fragment in it.
    assert(std::strchr(file_name, '?') == nullptr && std::strchr(file_name, '#') == nullptr);

    std::string request;
    const nimbrel::DownloadRoute route = nimbrel::route_download(url.data(), nimbrel::TlsMode::off);
    assert(route.announced_port == port && route.host_text == host && route.connect_port == 80 && !route.tls);
    const bool built = nimbrel::build_download_request(request, url.data(), route.host_line.c_str());
    // Sent exactly when the target fits its limit.
    assert(built == (nimbrel::origin_form(url.data()).size() <= nimbrel::kMaxRequestTarget));
    if (built) {
        const std::size_t length = request.size();
        if (nimbrel::download_url_acceptable(url.data())) {
            // Line ends are the template's eight CR LF pairs and nothing else.
            int line_ends = 0;
            for (std::size_t i = 0; i < length; ++i) {
                if (request[i] == '\r') {
                    assert(request[i + 1] == '\n');
                    ++line_ends;
                } else {
                    assert(request[i] != '\n' || (i > 0 && request[i - 1] == '\r'));
                }
            }
            assert(line_ends == 8);
            // The request target is the origin form: a path, never the scheme and host.
            assert(request.compare(0, 5, "GET /") == 0);
            const std::string target = nimbrel::origin_form(url.data());
            assert(request.compare(4, target.size(), target) == 0);
            assert(target.find('#') == std::string::npos);
        }
    }
    // For a proxy, the whole address without its fragment; where the address
    // has none, it ends in the origin form.
    if (nimbrel::build_download_request(request, url.data(), route.host_line.c_str(),
                                        nimbrel::TargetForm::absolute) &&
        nimbrel::download_url_acceptable(url.data())) {
        const std::string whole = url.data();
        const std::string unfragmented = whole.substr(0, whole.find('#'));
        const std::string absolute = nimbrel::absolute_form(url.data());
        // The path's "/" is added right after the authority, before a query.
        const std::size_t slashes = unfragmented.find("//");
        const std::size_t authority_end =
            slashes == std::string::npos ? std::string::npos : unfragmented.find_first_of("/?", slashes + 2);
        std::string expected = unfragmented;
        if (slashes == std::string::npos || authority_end == std::string::npos) {
            expected += '/';
        } else if (unfragmented[authority_end] == '?') {
            expected.insert(authority_end, "/");
        }
        assert(absolute == expected);
        assert(absolute.find('#') == std::string::npos);
        if (whole.find('#') == std::string::npos && (authority_end == std::string::npos || unfragmented[authority_end] == '/')) {
            const std::string origin = nimbrel::origin_form(url.data());
            assert(absolute.size() >= origin.size() &&
                   absolute.compare(absolute.size() - origin.size(), origin.size(), origin) == 0);
        }
        assert(request.compare(4, absolute.size(), absolute) == 0);
        assert(request.compare(4 + absolute.size(), 11, " HTTP/1.1\r\n") == 0);
    }
    const std::string target = nimbrel::download_target_path(save_path.c_str(), file_name);
    assert(target.compare(0, save_path.size(), save_path) == 0);
    if (nimbrel::file_name_acceptable(file_name)) {
        const std::string name = file_name;
        assert(name != "." && name != ".." && !name.empty());
        assert(name.find_first_of("<>:\"/\\|?*") == std::string::npos);
        assert(name.back() != '.' && name.back() != ' ');
    }
    return 0;
}
