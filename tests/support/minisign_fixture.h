// A file and its signature made by the real minisign (`minisign -G -W`, then
// `minisign -S -m app.bin -t "nimbrel calling convention"`), for the tests
// that cannot make signatures themselves: the Windows programs.
#pragma once

#include <string>

namespace minisign_fixture {

// 1000 bytes each of A, B, C and D.
inline std::string body() {
    std::string bytes;
    for (char piece = 'A'; piece < 'E'; ++piece) bytes += std::string(1000, piece);
    return bytes;
}

constexpr const char* kPublicKey = "RWSOvOmIdNGHLWTLOSTyIncEnUwDxRK+4UjqBaD1YFyjGafeqylgq/yz";
constexpr const char* kPublicKeyFile =
    "untrusted comment: minisign public key 2D87D17488E9BC8E\r\n"
    "RWSOvOmIdNGHLWTLOSTyIncEnUwDxRK+4UjqBaD1YFyjGafeqylgq/yz\r\n";
// Another key of minisign's making, which did not sign it.
constexpr const char* kOtherPublicKey = "RWSBwZ8eJVzjMjDB2P9wV9gimT2Gbx8w8RCxH52APbutOUsZbe8rs7fb";

constexpr const char* kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSOvOmIdNGHLc0jDOKuB+EUYYBoCcPigMQLj+TlSW2/q9UXV3G9uPzFZ1eTURM+EjQ0tWKr11UMEfJHQO3AEatsrzdCCJMQzQc=\n"
    "trusted comment: nimbrel calling convention\n"
    "3pNOfh/b2HntFqYbf45MRfZI9LWpsSbC6C0p5UoeRbQJ8ws6VnO3CkjkVJDF9rjpMfl1FILkXZboQ3UQNmOUCg==\n";

}  // namespace minisign_fixture
