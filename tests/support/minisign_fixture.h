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

// The same file as a release, signed by another key of minisign's making
// with the release's statement (`minisign -S -m app.bin -t "file:app.bin
// version:2.1.0 size:4000"`), for download_update.
constexpr const char* kUpdatePublicKey = "RWRC05prYVJGvkVoIz5Y9Y44K8aTjwyIj+kG+fVszt8Py4QYvhqhvq2G";
constexpr const char* kUpdateSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURC05prYVJGvoqo6gHerqPPPEF7Hz2SQo+V5bNN8GVCAI0D3A07Nc3NYf+ejsjqSc9gxntbKcIrXabqGBLzE0h5tCwavVfiFg8=\n"
    "trusted comment: file:app.bin version:2.1.0 size:4000\n"
    "s1/Nq7TDhhM49XNwRCz80PZpk+i/MNKQn7gSzvWKwGxzTdIo/XXrYA/kNvPl6Nia1bFIlaiSjLcwF/deG0wtAg==\n";

}  // namespace minisign_fixture
