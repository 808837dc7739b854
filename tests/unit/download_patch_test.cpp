// download_update over an installed release: a patch asked for beside the
// release's address, the release rebuilt from it and checked as the whole
// file is, and the whole file as the fallback for every fault of the patch.
// The patches are made here by zstd's own compressor (libzstd), as
// `zstd --long=31 --patch-from=OLD NEW` makes them.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "download_fixture.h"
#include "download_patch.h"
#include "failure.h"
#include "patch_rebuild.h"
#include "signer.h"

namespace {

using namespace download_fixture;
using namespace signer;

// The release URL; the patch is asked for at its path plus the suffix_of the installed file.
const std::string kReleaseUrl = "http://files.nimbrel.test/downes/app-2.1.0.exe";

// The text the signer states about a release: its name, version 2.1.0 and byte size.
std::string statement_of(const std::string& body) {
    return "file:app-2.1.0.exe version:2.1.0 size:" + std::to_string(body.size());
}

// A patch from base to release, with base as the referenced prefix.
std::string patch_of(const std::string& base, const std::string& release) {
    // Level 19 with long-distance matching and a 2^27-byte window. The base, when there is one, is
    // the prefix the frame refers to, so decoding needs the same base.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
    if (!base.empty()) ZSTD_CCtx_refPrefix(context, base.data(), base.size());
    // compressBound covers the worst case; the extra 64 bytes only add room, and the string is cut
    // to the real size below.
    std::string patch(ZSTD_compressBound(release.size()) + 64, '\0');
    const std::size_t size = ZSTD_compress2(context, &patch[0], patch.size(), release.data(), release.size());
    ZSTD_freeCCtx(context);
    // A failed compression throws, which fails the test that asked for the patch.
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    patch.resize(size);
    return patch;
}

std::string suffix_of(const std::string& installed) {
    unsigned char digest[64];
    // An unkeyed 64-byte BLAKE2b digest of the installed bytes, which patch_suffix turns into the
    // suffix the patch request carries.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(installed.data()), installed.size(),
                       nullptr, 0);
    // The same 64 bytes, seen as the array type patch_suffix takes.
    std::uint8_t (&bytes)[64] = reinterpret_cast<std::uint8_t(&)[64]>(digest);
    return nimbrel::patch_suffix(bytes);
}

// A release of 200 KB, and the installed one it came from: the same with
// a few changes, some bytes shifted.
std::string installed_release() {
    std::string text;
    // Line numbers run as line * 7919 mod 100003, so the lines differ, and the text reaches 200000
    // bytes or just over.
    for (int line = 0; text.size() < 200000; ++line) text += "line " + std::to_string(line * 7919 % 100003) + " of the installed release\n";
    return text;
}
std::string next_release(const std::string& installed) {
    std::string next = installed;
    // Replacements of a different length shift the bytes after them: here 40 bytes go out and 47
    // come in, then 10 go out and 16 come in at 150000.
    next.replace(1000, 40, "a change that shifts what follows by some bytes");
    next.replace(150000, 10, "0123456789abcdef");
    next += "a new last line\n";
    return next;
}

// What tell has seen: the received count of each call in order, and the zero-based call that
// should ask to cancel. The default, the largest size_t, is never reached.
struct Told {
    std::vector<std::uint64_t> received;
    std::size_t cancel_at = ~std::size_t(0);
};

std::int32_t NIMBREL_CALL tell(void* context, std::uint64_t received, std::uint64_t) {
    Told& told = *static_cast<Told*>(context);
    told.received.push_back(received);
    // Returns 1 on the call whose index is cancel_at and 0 on every other; the total is not looked
    // at.
    return told.received.size() - 1 == told.cancel_at ? 1 : 0;
}

class PatchedUpdate : public Download {
protected:
    // The installed version passed is 2.0.0, and told_ collects every progress call.
    int update() {
        StdoutCapture capture;
        const int result = nimbrel::download_release(kReleaseUrl.c_str(), target_.c_str(), signer_.key_line().c_str(),
                                                     "2.0.0", tell, &told_);
        trace_ = capture.text();
        return result;
    }
    // Received counts never go down from one call to the next, even when a failed patch is
    // followed by the whole file.
    void expect_never_falls(const std::string& name) {
        for (std::size_t i = 1; i < told_.received.size(); ++i) {
            EXPECT_GE(told_.received[i], told_.received[i - 1]) << name << " at call " << i;
        }
    }
    Signer signer_;
    Told told_;
};

Script answer_script(const std::string& body) { return peer::reply(answer(body)); }
// A status with an empty body, for answers that are not the patch.
Script status_script(const std::string& status) {
    return peer::reply("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n");
}

// A patch against the installed file rebuilds the release with two connections, the signature and
// then the patch; this includes an empty or one-byte installed file. The patch request's path
// carries the suffix of the installed bytes, and the last received count is the release's size. In
// the 200 KB case the patch is under a twentieth of the release.
TEST_F(PatchedUpdate, TheReleaseIsRebuiltFromAPatchAgainstTheInstalledOne) {
    const std::string installed = installed_release();
    const std::string release = next_release(installed);
    struct Case {
        std::string name;
        std::string installed;
        std::string release;
    } cases[] = {
        {"200 KB with a few changes", installed, release},
        {"from an empty installed file", "", release.substr(0, 5000)},
        {"from a one-byte installed file", "x", release.substr(0, 3000)},
    };
    for (const Case& c : cases) {
        // The installed release is the target itself.
        write_file(target_, c.installed);
        told_ = Told();
        const std::string patch = patch_of(c.installed, c.release);
        ScriptedPeer files(env::kFilesAddress, {answer_script(signer_.sign_stating(c.release, statement_of(c.release))),
                                                answer_script(patch)});
        EXPECT_EQ(update(), 1) << c.name;
        EXPECT_TRUE(read_file(target_) == c.release) << c.name;
        EXPECT_EQ(trace_, "port 80") << c.name;
        // The peer is stopped before its connections and requests are read.
        files.stop();
        // The signature and the patch: the file itself was never asked for.
        EXPECT_EQ(files.connections(), 2) << c.name;
        // The second request, index 1, is the patch's.
        EXPECT_EQ(files.request(1), expected::download_request("/downes/app-2.1.0.exe" + suffix_of(c.installed),
                                                               "files.nimbrel.test"))
            << c.name;
        ASSERT_FALSE(told_.received.empty()) << c.name;
        EXPECT_EQ(told_.received.back(), c.release.size()) << c.name;
        expect_never_falls(c.name);
        EXPECT_EQ(folder_entries(), 1u) << c.name;
        if (c.name == cases[0].name) {
            EXPECT_LT(patch.size() * 20, c.release.size()) << "the patch is no patch";
        }
    }
}

// Whatever is wrong with the patch, the whole file comes in the same call;
// only its failure would be the call's.
TEST_F(PatchedUpdate, EveryFaultOfThePatchEndsInTheWholeFile) {
    const std::string installed = installed_release();
    const std::string release = next_release(installed);
    const std::string patch = patch_of(installed, release);
    // A copy of the patch with one bit, 0x40, flipped at the given offset.
    auto flipped = [&](std::size_t at) {
        std::string changed = patch;
        changed[at] = static_cast<char>(changed[at] ^ 0x40);
        return changed;
    };
    std::string other_content = release;
    // This has the same size as the release and differs by one bit, so a frame of it decodes but
    // fails the signed check.
    other_content[100] ^= 1;
    // Four full 65536-byte chunks (hex 10000) with no last chunk, then silence: a patch that only
    // grows.
    Script endless = chunked_in_pieces("", {"10000\r\n" + std::string(65536, 'z') + "\r\n",
                                            "10000\r\n" + std::string(65536, 'z') + "\r\n",
                                            "10000\r\n" + std::string(65536, 'z') + "\r\n",
                                            "10000\r\n" + std::string(65536, 'z') + "\r\n"},
                                       Ending::stall);
    struct Case {
        std::string name;
        Script patch;
        std::string why;  // in the trace
    } cases[] = {
        {"no patch", status_script("404 Not Found"), "no patch at "},
        {"a patch gone", status_script("410 Gone"), "(410 Gone)"},
        {"a server error", status_script("503 Service Unavailable"), "answered 503 Service Unavailable"},
        {"a byte flipped in its header", answer_script(flipped(5)), "is no zstd frame of the release"},
        {"a byte flipped in its middle", answer_script(flipped(patch.size() / 2)), "the patch at "},
        {"cut short", answer_script(patch.substr(0, patch.size() - 7)), "does not decode against the installed"},
        {"for another installed file", answer_script(patch_of(installed + std::string(3000, '#'), release)),
         "the patch at "},
        {"a valid frame of other bytes of the same size", answer_script(patch_of(installed, other_content)),
         "does not verify"},
        {"a valid frame of another size", answer_script(patch_of(installed, release + "x")), "no zstd frame of the"},
        {"a frame and bytes after it", answer_script(patch + patch), "bytes after its frame"},
        {"not zstd at all", answer_script("<html>not here</html>"), "no zstd frame"},
        {"an endless patch", endless, "more than the"},
    };
    for (const Case& c : cases) {
        write_file(target_, installed);
        told_ = Told();
        // Signature, patch, then the whole release; the third connection is the fallback.
        ScriptedPeer files(env::kFilesAddress, {answer_script(signer_.sign_stating(release, statement_of(release))),
                                                c.patch, answer_script(release)});
        EXPECT_EQ(update(), 1) << c.name;
        EXPECT_TRUE(read_file(target_) == release) << c.name;
        // The trace opens with the port, then the reason the patch was not taken.
        EXPECT_EQ(trace_.find("port 80\npatch not taken: "), 0u) << c.name << ": " << trace_;
        EXPECT_NE(trace_.find(c.why), std::string::npos) << c.name << ": " << trace_;
        EXPECT_NE(trace_.find("; the whole file follows\n"), std::string::npos) << c.name;
        files.stop();
        EXPECT_EQ(files.connections(), 3) << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
        ASSERT_FALSE(told_.received.empty()) << c.name;
        EXPECT_EQ(told_.received.back(), release.size()) << c.name;
        expect_never_falls(c.name);
    }
}

// When the whole file fails too, the call returns -3 and the installed file stays. The failure
// account names the whole file's 500, not the patch's 404.
TEST_F(PatchedUpdate, AFailedWholeFileAfterAFailedPatchKeepsTheInstalledOne) {
    const std::string installed = installed_release();
    const std::string release = next_release(installed);
    write_file(target_, installed);
    ScriptedPeer files(env::kFilesAddress, {answer_script(signer_.sign_stating(release, statement_of(release))),
                                            status_script("404 Not Found"), status_script("500 Internal Server Error")});
    // failure::begin starts the account that is read below.
    nimbrel::failure::begin();
    EXPECT_EQ(update(), -3);
    EXPECT_TRUE(read_file(target_) == installed);
    EXPECT_EQ(folder_entries(), 1u);
    // The account is the whole file's, not the patch's.
    EXPECT_NE(std::string(nimbrel::failure::text()).find("answered 500 Internal Server Error"), std::string::npos)
        << nimbrel::failure::text();
}

// A cancel from the first progress call returns -7 and leaves the installed file alone in the
// folder. No third connection is made for the whole file.
TEST_F(PatchedUpdate, ACancelDuringTheRebuildLeavesNothing) {
    const std::string installed = installed_release();
    const std::string release = next_release(installed);
    write_file(target_, installed);
    told_.cancel_at = 0;
    ScriptedPeer files(env::kFilesAddress, {answer_script(signer_.sign_stating(release, statement_of(release))),
                                            answer_script(patch_of(installed, release))});
    EXPECT_EQ(update(), -7);
    EXPECT_TRUE(read_file(target_) == installed);
    EXPECT_EQ(folder_entries(), 1u);
    EXPECT_EQ(files.connections(), 2);
}

TEST_F(PatchedUpdate, AnInstalledFileRewrittenWhileThePatchComesIsNoBase) {
    // The patch was asked for by the file's hash; a file that is not that file any more is no base.
    const std::string installed = installed_release();
    const std::string release = next_release(installed);
    write_file(target_, installed);
    // The patch body comes 300 ms after its head, which gives the editor thread time to rewrite
    // the target while the patch is pending.
    Script slow_patch = body_in_pieces(http_header("Content-Length: " + std::to_string(patch_of(installed, release).size()) + "\r\n"),
                                       {patch_of(installed, release)}, 300);
    ScriptedPeer files(env::kFilesAddress, {answer_script(signer_.sign_stating(release, statement_of(release))), slow_patch,
                                            answer_script(release)});
    std::thread editor([&] {
        // Once the patch's connection, the second, exists, the target is rewritten.
        if (files.wait_for_connections(2)) write_file(target_, "rewritten by someone else");
    });
    const int result = update();
    editor.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(read_file(target_) == release);
    EXPECT_NE(trace_.find("patch not taken: the installed file changed while its patch came"), std::string::npos)
        << trace_;
    files.stop();
    // The whole file was fetched after the patch was rejected.
    EXPECT_EQ(files.connections(), 3);
    EXPECT_EQ(folder_entries(), 1u);
}

// The decoder's outcomes, against memory: what each fault is called.
class MemorySource final : public nimbrel::PatchSource {
public:
    explicit MemorySource(const std::string& bytes, std::size_t piece = 1 << 20) : bytes_(bytes), piece_(piece) {}
    long long read(std::uint8_t* into, std::size_t size) override {
        // The least of the room offered, the piece size and what remains.
        const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
        std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<long long>(n);
    }

private:
    const std::string& bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

class Collected final : public nimbrel::RebuiltBytes {
public:
    // Appends each run and returns true only when so_far equals the total appended so far, so a
    // skipped or repeated run makes it false.
    bool written(const std::uint8_t* bytes, std::size_t size, std::uint64_t so_far) override {
        text.append(reinterpret_cast<const char*>(bytes), size);
        return so_far == text.size();
    }
    std::string text;
};

// rebuild_from_patch's outcome per fault. The right size gives whole; a buffer one byte short or
// over, or an empty patch, gives not_a_patch. The first 12 bytes alone give undecodable, and the
// patch twice gives trailing_bytes.
TEST(PatchRebuild, EachFaultHasItsName) {
    const std::string installed = installed_release();
    const std::string release = next_release(installed);
    const std::string patch = patch_of(installed, release);
    using nimbrel::Rebuild;
    struct Case {
        const char* name;
        std::string patch;
        std::size_t size;
        Rebuild outcome;
    } cases[] = {
        {"the patch", patch, release.size(), Rebuild::whole},
        {"a size one short", patch, release.size() - 1, Rebuild::not_a_patch},
        {"a size one over", patch, release.size() + 1, Rebuild::not_a_patch},
        {"empty", "", release.size(), Rebuild::not_a_patch},
        {"the header alone", patch.substr(0, 12), release.size(), Rebuild::undecodable},
        {"twice", patch + patch, release.size(), Rebuild::trailing_bytes},
    };
    for (const Case& c : cases) {
        // The output buffer's size is the size the release must have.
        std::string out(c.size, '\0');
        MemorySource source(c.patch);
        Collected collected;
        EXPECT_EQ(nimbrel::rebuild_from_patch(reinterpret_cast<const std::uint8_t*>(installed.data()), installed.size(),
                                              reinterpret_cast<std::uint8_t*>(&out[0]), out.size(), source, collected),
                  c.outcome)
            << c.name;
        if (c.outcome == Rebuild::whole) {
            EXPECT_TRUE(out == release) << c.name;
            EXPECT_TRUE(collected.text == release) << "every byte is told, once, in order";
        }
    }
    // Pieces of a few bytes give the same file.
    std::string out(release.size(), '\0');
    // Reads 7 bytes at a time.
    MemorySource trickle(patch, 7);
    Collected collected;
    EXPECT_EQ(nimbrel::rebuild_from_patch(reinterpret_cast<const std::uint8_t*>(installed.data()), installed.size(),
                                          reinterpret_cast<std::uint8_t*>(&out[0]), out.size(), trickle, collected),
              Rebuild::whole);
    EXPECT_TRUE(out == release);
}

}  // namespace
