// Resolving a redirect's Location against the address it answered, as
// RFC 3986 section 5.2 resolves a reference against its base.
#pragma once

#include <string>

namespace nimbrel {

// The scheme of an absolute address ("http", "HTTPS", ...); empty when it
// has none.
std::string address_scheme(const std::string& address);

// The address that reference names, read against the absolute address base.
// A reference with a scheme of its own is taken as it is, its dot segments
// removed.
std::string resolve_reference(const std::string& base, const std::string& reference);

}  // namespace nimbrel
