// The update answer's split and the version comparison. Input: the current
// version, a NUL, then the answer.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "update_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the trace lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    std::vector<char> current(input.begin(), split == std::string::npos ? input.end() : input.begin() + split);
    current.push_back('\0');
    const std::string answer = split == std::string::npos ? std::string() : input.substr(split + 1);

    std::string address;
    const bool offered = nimbrel::decide_update(answer, current.data(), address);
    const std::string text = answer.c_str();
    const std::size_t tilde = text.find('~');
    if (offered) {
        assert(tilde != std::string::npos && tilde <= 31);
        assert(address == text.substr(tilde + 1));
        assert(nimbrel::compare_versions(current.data(), text.substr(0, tilde).c_str()) == -1);
    }
    if (tilde == std::string::npos) assert(!offered);

    // The rules treat both texts alike, so swapping them flips the order.
    std::vector<char> newest(text.begin(), text.end());
    newest.push_back('\0');
    const int order = nimbrel::compare_versions(current.data(), newest.data());
    assert(order >= -1 && order <= 1);
    assert(nimbrel::compare_versions(newest.data(), current.data()) == -order);
    return 0;
}
