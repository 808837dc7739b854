// What a download's body is hashed with on its way to the file: the digest a
// caller asked for, or the one a signature is over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

class BodyDigest {
public:
    // Forgets what it was given: the body starts over.
    virtual void restart() = 0;
    virtual void update(const std::uint8_t* bytes, std::size_t size) = 0;

protected:
    ~BodyDigest() = default;
};

}  // namespace nimbrel
