/*
 * Tries to update an installed file by a patch instead of the whole release. It hashes the
 * installed file, asks for the patch at a sibling address named by that hash, and receives the
 * patch into a partial file no larger than the release. It then copies the installed file while
 * checking that it has not changed. The copy and a file of the release's size are mapped, and
 * rebuild_from_patch writes through Rebuilt, which feeds the signature digest and the progress
 * callback. Failures inside the QuietTraces block give kPatchNotTaken by way of not_taken; a
 * cancel or a failed commit afterwards is traced as the call's own result.
 */
#include "download_patch.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "ascii_text.h"
#include "console_texts.h"
#include "crypto/blake2b.h"
#include "download_address.h"
#include "download_hops.h"
#include "download_result.h"
#include "download_resume.h"
#include "failure.h"
#include "partial_file.h"
#include "patch_rebuild.h"
#include "platform/file_view.h"

namespace nimbrel {

namespace {

// The installed file is read, hashed and copied in 64 KiB pieces.
constexpr std::size_t kCopyPiece = 64 * 1024;
// A base past the largest window a patch may have cannot be its prefix.
constexpr std::uint64_t kMaxBase = 1ull << kMaxPatchWindowLog;

// Why the patch was not taken, in the trace and in no result: the account
// its failure left is cleared, for the whole file's download to have its own.
std::int32_t not_taken(const std::string& why) {
    failure::begin();
    // This printf goes straight to stdout, so the line appears even while QuietTraces is alive.
    std::printf("\npatch not taken: %s; the whole file follows\n", why.c_str());
    std::fflush(stdout);
    return kPatchNotTaken;
}

// The installed file read through and hashed; with copy, copied beside the
// target on the way. The patch is applied to that copy, which no one else
// writes while it is read.
bool read_installed(const std::string& target, PathText text, PartialFile* copy, std::uint8_t (&digest)[64],
                    std::uint64_t& size, std::string& why) {
    FileHandle installed = kNoFile;
    if (!platform::open_for_reading(target.c_str(), text, installed)) {
        why = "the installed file could not be opened: " + platform::last_error_text();
        return false;
    }
    crypto::Blake2bContext hash;
    crypto::blake2b_init(hash);
    const std::unique_ptr<char[]> piece(new char[kCopyPiece]);
    // Without a copy, whole starts true. With a copy that cannot be opened, the loop never runs.
    bool whole = copy == nullptr || copy->open(target, text);
    if (!whole) why = "no copy of the installed file could be made: " + platform::last_error_text();
    size = 0;
    while (whole) {
        const long long got = platform::read_file(installed, piece.get(), kCopyPiece);
        // A read of 0 bytes is the end of the file.
        if (got == 0) break;
        if (got < 0) {
            why = "the installed file could not be read: " + platform::last_error_text();
            whole = false;
        } else if (copy != nullptr && !platform::write_file(copy->file(), piece.get(), static_cast<std::size_t>(got))) {
            why = "the installed file could not be copied: " + platform::last_error_text();
            whole = false;
        } else {
            // Only bytes that were read, and copied where asked, are hashed and counted in size.
            crypto::blake2b_update(hash, reinterpret_cast<const std::uint8_t*>(piece.get()), static_cast<std::size_t>(got));
            size += static_cast<std::uint64_t>(got);
        }
    }
    // The file is closed and the digest finished on every path. Callers ignore digest and size
    // when this returns false.
    platform::close_file(installed);
    crypto::blake2b_final(hash, digest);
    return whole;
}

// The patch's bytes, from its partial file.
class FileSource final : public PatchSource {
public:
    explicit FileSource(FileHandle file) : file_(file) {}
    long long read(std::uint8_t* bytes, std::size_t size) override {
        return platform::read_file(file_, reinterpret_cast<char*>(bytes), size);
    }

private:
    FileHandle file_;
};

// Each run of rebuilt bytes into the signature's digest, and to the callback.
class Rebuilt final : public RebuiltBytes {
public:
    Rebuilt(SignedFileDigest& digest, const PatchCall& call) : digest_(digest), call_(call) {}
    bool written(const std::uint8_t* bytes, std::size_t size, std::uint64_t so_far) override {
        digest_.update(bytes, size);
        told_ = so_far;
        // A nonzero return from the callback makes written false. told_ has already taken so_far
        // by then.
        return call_.progress == nullptr || call_.progress(call_.context, so_far, call_.statement->size) == 0;
    }
    std::uint64_t told() const { return told_; }

private:
    SignedFileDigest& digest_;
    const PatchCall& call_;
    std::uint64_t told_ = 0;
};

const char* rebuild_fault(Rebuild outcome) {
    switch (outcome) {
        case Rebuild::not_a_patch:
            return "is no zstd frame of the release's size";
        case Rebuild::undecodable:
            return "does not decode against the installed file";
        case Rebuild::short_of_size:
            return "decodes to fewer bytes than the release has";
        case Rebuild::trailing_bytes:
            return "has bytes after its frame";
        case Rebuild::unreadable:
            return "could not be read back";
        case Rebuild::whole:
        case Rebuild::stopped:
            break;
    }
    // whole and stopped are no faults, and they too end at "failed".
    return "failed";
}

}  // namespace

std::string patch_suffix(const std::uint8_t (&installed_blake2b)[64]) {
    // Eight bytes of the digest become 16 hexadecimal digits between ".patch-" and ".zst".
    return ".patch-" + lower_hex(installed_blake2b, 8) + ".zst";
}

std::int32_t update_by_patch(const PatchCall& call, const Settings& values, bool& sent, std::uint64_t& told) {
    // told is zeroed first, so it holds a value on every early return.
    told = 0;
    const std::uint64_t size = call.statement->size;
    PartialFile base;
    PartialFile patch;
    PartialFile rebuilt;
    platform::FileView base_view;
    platform::FileView rebuilt_view;
    // outcome changes only when a rebuild is attempted. Until then, the code after the block never
    // sees stopped.
    Rebuild outcome = Rebuild::not_a_patch;
    std::uint64_t rebuilt_told = 0;
    {
        // What fails here is the patch's: no trace text of a failure, and no result.
        QuietTraces quiet;
        FileHandle probe = kNoFile;
        // Nothing installed returns quietly, with no "patch not taken" line.
        if (!platform::open_for_reading(call.target.c_str(), call.text, probe)) return kPatchNotTaken;  // nothing installed
        platform::close_file(probe);

        // The patch is named by the installed file's hash; the file is copied only once a patch has come.
        std::uint8_t digest[64];
        std::uint64_t base_size = 0;
        std::string why;
        // This first pass hashes without copying, so a copy is made only once a patch has come.
        if (!read_installed(call.target, call.text, nullptr, digest, base_size, why)) return not_taken(why);
        if (base_size >= kMaxBase) return not_taken("the installed file is larger than a patch's window");

        Hop hop;
        // rules is set before make_hop, which hands it to route_address. It also makes hop_tls
        // treat TLS as on.
        hop.rules = RouteRules::download_update;
        const std::string address = sibling_address(call.url, patch_suffix(digest));
        if (!make_hop(hop, address, values)) return not_taken("the patch's address cannot be sent");
        std::unique_ptr<Connection> connection;
        std::unique_ptr<ResponseReader> reader;
        // Passing &patch opens the patch's partial file once the request has gone out. sent tells
        // the caller whether that happened.
        if (follow_redirects(hop, values, connection, reader, &patch, call.target, sent) != NIMBREL_DOWNLOAD_OK) {
            return not_taken(std::string("the patch could not be asked for: ") + failure::text());
        }
        const ResponseHead& head = reader->head();
        const std::string where = failure::address_shown(hop.address);
        // A 404 or 410 is taken to mean that no patch exists. Any other refused answer is worded
        // by answer_sentence.
        if (head.status_valid && (head.status == 404 || head.status == 410)) {
            return not_taken("no patch at " + where + " (" + head.status_line + ")");
        }
        if (!response_acceptable(head)) return not_taken(answer_sentence(hop, head));
        // A patch is smaller than the release, or it is no patch worth having.
        BodyRules rules;
        // A release of size 0 still gets a limit of 1, because transfer_body reads an at_most of 0
        // as no limit at all.
        rules.at_most = size > 0 ? size : 1;
        if (transfer_body(hop, connection, reader, patch, rules) != NIMBREL_DOWNLOAD_OK) {
            return not_taken(std::string("the patch did not come whole: ") + failure::text());
        }
        // The connection is closed before the installed file is read a second time.
        connection.reset();
        std::uint8_t copied[64];
        std::uint64_t copied_size = 0;
        if (!read_installed(call.target, call.text, &base, copied, copied_size, why)) return not_taken(why);
        // The copy's size and BLAKE2b must both match the first pass, or the patch would be
        // applied to a base other than the one it was asked for.
        if (copied_size != base_size || std::memcmp(copied, digest, sizeof digest) != 0) {
            return not_taken("the installed file changed while its patch came");
        }

        // An empty base is left unmapped.
        if (base_size > 0 && !platform::map_file(base.file(), base_size, false, base_view)) {
            return not_taken("the installed file's copy could not be mapped: " + platform::last_error_text());
        }
        // The rebuilt file is given the release's size before it is mapped for writing. A release
        // of size 0 is never mapped.
        if (!rebuilt.open(call.target, call.text) || !platform::set_file_size(rebuilt.file(), size) ||
            (size > 0 && !platform::map_file(rebuilt.file(), size, true, rebuilt_view))) {
            // On this path, base_view is the one view mapped.
            platform::unmap_file(base_view);
            return not_taken("the rebuilt file could not be made: " + platform::last_error_text());
        }
        SignedFileDigest signed_digest(*call.signature, *call.key);
        Rebuilt bytes(signed_digest, call);
        FileSource source(patch.file());
        // The patch file has just been written, so it is rewound first. A failed rewind counts as
        // unreadable.
        outcome = platform::rewind_file(patch.file())
                      ? rebuild_from_patch(base_view.bytes, static_cast<std::size_t>(base_size), rebuilt_view.bytes,
                                           static_cast<std::size_t>(size), source, bytes)
                      : Rebuild::unreadable;
        rebuilt_told = bytes.told();
        // The result of the unmap is checked only for a whole rebuild. The base view is unmapped
        // either way.
        const bool handed_on = platform::unmap_file(rebuilt_view);
        platform::unmap_file(base_view);
        // told is set even when the patch is then not taken, as the header promises.
        told = rebuilt_told;
        // Verification is judged only for a whole rebuild. A stopped one falls through to the
        // cancel below.
        if (outcome == Rebuild::whole && !signed_digest.verified()) {
            return not_taken("the file rebuilt from the patch at " + where + " does not verify");
        }
        if (outcome != Rebuild::whole && outcome != Rebuild::stopped) {
            return not_taken("the patch at " + where + " " + rebuild_fault(outcome));
        }
        if (!handed_on && outcome == Rebuild::whole) return not_taken("the rebuilt file could not be written");
    }
    // This runs after the block, once QuietTraces is gone, so the cancel writes its trace text.
    if (outcome == Rebuild::stopped) {
        return failed(texts::kCancelled, NIMBREL_DOWNLOAD_CANCELLED,
                      "the progress callback asked to stop after " + failure::bytes_shown(rebuilt_told) +
                          " of the release rebuilt from its patch");
    }
    // As a whole file's body, the end is told once more.
    if (call.progress != nullptr && call.progress(call.context, size, size) != 0) {
        // The final callback, with size of size, matches the last call a whole file's body would
        // make. A nonzero return cancels the call even though the release is complete.
        return failed(texts::kCancelled, NIMBREL_DOWNLOAD_CANCELLED,
                      "the progress callback asked to stop when the rebuilt release was whole");
    }
    // The data is closed onto disk before commit moves it over the target.
    if (!rebuilt.close()) {
        return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                      "the rebuilt release's data could not be put on the disk beside " + call.target + ": " +
                          platform::last_error_text());
    }
    if (!rebuilt.commit(call.target)) {
        return failed(texts::kFileWriteFailed, NIMBREL_DOWNLOAD_FILE_FAILED,
                      "the rebuilt release could not be moved to " + call.target + " (or its folder not synced): " +
                          platform::last_error_text());
    }
    return NIMBREL_DOWNLOAD_OK;
}

}  // namespace nimbrel
