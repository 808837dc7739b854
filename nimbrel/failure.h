// The calling thread's account of its last call of the library, in words:
// an English sentence with the facts a person needs (the host and what it
// answered, the proxy, the certificate, the file), never a secret (no
// credentials, no token, no query of an address, which may carry one).
// nimbrel_last_failure() hands it out.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::failure {

// A call of an export starts: nothing is said yet.
void begin();

// The call failed as sentence says; the last sentence said stands.
void say(const std::string& sentence);

// A deeper layer's reason (a certificate's fault, the schemes a proxy was
// answered with), for the sentence said where the failure is known; taken
// by the next take_detail, and forgotten at the next begin.
void detail(const std::string& reason);
std::string take_detail();

// The calling thread's account: empty after a success. Valid until that
// thread's next call of the library.
const char* text();

// What an export says when something it did not expect (memory running
// out) stopped it.
extern const char* const kInternal;

// The meaning of a result: the NIMBREL_DOWNLOAD_ codes and the numbers of
// the ChannelError texts; a text saying so for any other number.
const char* result_text(std::int32_t result);

// An address as a sentence may name it: its scheme, host and path, without
// a user part, a query or a fragment.
std::string address_shown(const std::string& address);

// "12.3 MB" and the like, for the bytes of a body.
std::string bytes_shown(std::uint64_t bytes);

}  // namespace nimbrel::failure
