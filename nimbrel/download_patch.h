// download_update by a patch: where the target already holds a file (the
// installed release), a patch from it to the signed release is asked for
// first, beside the release's address; the release is rebuilt from it and
// must then pass exactly what the whole file would (the statement's size,
// the signature). Whatever goes wrong on the way, the whole file is the
// fallback, in the same call.
#pragma once

#include <cstdint>
#include <string>

#include "minisign.h"
#include "nimbrel.h"
#include "partial_file.h"
#include "settings.h"
#include "statement.h"

namespace nimbrel {

// Not a result of the exports: the patch was not taken, the whole file is to be fetched.
constexpr std::int32_t kPatchNotTaken = 2;

// The patch's name beside the release: ".patch-" and the first 16
// hexadecimal digits of the installed file's BLAKE2b-512 (what
// `b2sum OLD | cut -c1-16` prints), ".zst".
std::string patch_suffix(const std::uint8_t (&installed_blake2b)[64]);

struct PatchCall {
    const char* url;         // the caller's address of the release
    std::string target;      // where the release goes, which holds the installed one
    PathText text;
    const Signature* signature;
    const PublicKey* key;
    const Statement* statement;
    nimbrel_update_progress progress;
    void* context;
};

// NIMBREL_DOWNLOAD_OK when the release was rebuilt, verified and put at
// the target; kPatchNotTaken when there is nothing installed, no patch, or
// the patch failed in any way (said in the trace; told then holds what the
// callback was told of the rebuilt bytes); else the call's own result: a
// cancel, or a rebuilt release that could not be put in place.
std::int32_t update_by_patch(const PatchCall& call, const Settings& values, bool& sent, std::uint64_t& told);

}  // namespace nimbrel
