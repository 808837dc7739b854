// A release's statement: what its publisher signed about it in the trusted
// comment of its signature (covered by the global signature, so no one can
// edit it), as `minisign -Sm FILE -t "file:NAME version:V size:N"` writes it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

// The longest version a statement may name: what check_update compares.
constexpr std::size_t kMaxStatementVersion = 31;

struct Statement {
    std::string file;      // the file's name
    std::string version;   // the release's version
    std::uint64_t size = 0;  // the file's exact length in bytes
};

// The statement in a trusted comment: fields "name:value" separated by
// blanks (spaces or tabs), as minisign's own default comment is
// ("timestamp:N\tfile:NAME\thashed"). file, version and size must each be
// there once, with a value: version at most kMaxStatementVersion
// characters, size plain decimal digits up to 2^53. Other fields, and words
// without a colon, are left alone. False for anything else.
bool read_statement(const std::string& trusted_comment, Statement& statement);

// An address path's last segment, percent-decoded: the name a statement's
// file must be. The address given, not a redirect's.
std::string address_file_name(const std::string& url);

}  // namespace nimbrel
