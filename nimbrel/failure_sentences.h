// The accounts of failures that both channels meet: a connection that could
// not be had, and a message that did not end whole.
#pragma once

#include <cstdint>
#include <string>

#include "net/connect_outcome.h"
#include "response_reader.h"

namespace nimbrel {

// The account of a connection that could not be had to peer ("host:port"),
// through proxy ("host:port", empty without one), with the deeper layer's
// reason (failure::detail) where it gave one.
std::string connect_failure_sentence(ConnectOutcome outcome, const std::string& host, const std::string& peer,
                                     const std::string& proxy);

// The account of a message from host that did not end whole: what reader
// says, and how much of the body there was (of total, where a length was
// announced; 0 where not).
std::string ended_sentence(const std::string& host, const ResponseReader& reader, std::uint64_t received,
                           std::uint64_t total);

}  // namespace nimbrel
