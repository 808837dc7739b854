// download_update: a release saved only when its signature's statement names
// the address's file, a version newer than the one running and the body's
// exact size; several keys; progress with a context and a cancel; a UTF-8
// save path; TLS for https and the written port whatever the settings say.
#include <sys/stat.h>

#include "download_fixture.h"
#include "minisign.h"
#include "signer.h"
#include "statement.h"

namespace {

using namespace download_fixture;
using namespace signer;

// Copies of the texts in nimbrel::texts, so expected traces are built from the same strings the
// code under test uses.
const std::string kSignatureInvalid = nimbrel::texts::kSignatureInvalid;
const std::string kNotNewer = nimbrel::texts::kNotNewer;
const std::string kCancelled = nimbrel::texts::kCancelled;
const std::string kKeyInvalid = nimbrel::texts::kKeyInvalid;
// Its last segment, app-2.1.0.exe, is the name a statement must carry for this release to be
// accepted.
const std::string kReleaseUrl = "http://files.nimbrel.test/downes/app-2.1.0.exe";

// The patch's suffix for an installed file: ".patch-", 16 hex digits of its BLAKE2b-512 (libsodium's), ".zst".
std::string patch_suffix_of(const std::string& installed) {
    // BLAKE2b-512 gives 64 bytes; only the first 8 become the 16 hex digits.
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(installed.data()), installed.size(),
                       nullptr, 0);
    char hex[17];
    // With size 3, each snprintf writes two digits and a terminator. The next pair overwrites that
    // terminator, so hex ends with a single terminator at index 16.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return ".patch-" + std::string(hex) + ".zst";
}

// The trace of an update over "old content" for which there is no patch.
const std::string kNoPatch = "\npatch not taken: no patch at " + kReleaseUrl + patch_suffix_of("old content") +
                             " (404 Not Found); the whole file follows\n";

// Builds a tab-separated trusted comment with timestamp and hashed fields the reader must pass
// over. size is the body's length in decimal, e.g. "size:7000" for a 7000-byte body.
std::string statement_of(const std::string& body, const std::string& version = "2.1.0",
                         const std::string& file = "app-2.1.0.exe") {
    return "timestamp:1765960000\tfile:" + file + "\tversion:" + version + "\tsize:" + std::to_string(body.size()) +
           "\thashed";
}

// What the callback was told, and when it asks to stop.
struct Told {
    // One (received, total) pair per call, in call order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    std::vector<void*> contexts;
    // The default, the largest size_t, is never reached, so the callback never asks to stop.
    std::size_t cancel_at = ~std::size_t(0);  // the call (from 0) that answers "stop"
};

// Records the context and the counts, then answers 1 only at call index cancel_at. For example,
// cancel_at = 2 gives 0, 0, then 1 on the third call.
std::int32_t NIMBREL_CALL tell(void* context, std::uint64_t received, std::uint64_t total) {
    Told& told = *static_cast<Told*>(context);
    told.contexts.push_back(context);
    told.calls.emplace_back(received, total);
    return told.calls.size() - 1 == told.cancel_at ? 1 : 0;
}

// Adds a signer and a Told record to the Download fixture. Each update() call runs
// download_release with tell and &told_, then leaves stdout's text in trace_.
class UpdateDownload : public Download {
protected:
    int update(const std::string& keys, const std::string& current = "2.0.0", const std::string& url = kReleaseUrl,
               std::string save_path = "") {
        // An empty save_path means target_.
        if (save_path.empty()) save_path = target_;
        StdoutCapture capture;
        const int result =
            nimbrel::download_release(url.c_str(), save_path.c_str(), keys.c_str(), current.c_str(), tell, &told_);
        trace_ = capture.text();
        return result;
    }
    // The signature, then (where a target is installed) no patch, then the file: one peer's connections.
    static std::vector<Script> release(const std::string& signature, const Script& file, bool patch_asked = false) {
        // Connections in order: the signature, then, when patch_asked, a 404 for the patch, then
        // the file.
        if (!patch_asked) return {peer::reply(answer(signature)), file};
        return {peer::reply(answer(signature)), peer::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), file};
    }
    Signer signer_;
    Told told_;
};

TEST_F(UpdateDownload, ANewerSignedReleaseIsSavedAndTheCallbackHearsEveryReceive) {
    const std::string body = body_of(7000);
    write_file(target_, "old content");
    // The body arrives in two pieces of 3000 and 4000 bytes.
    Script file = body_in_pieces(http_header("Content-Length: 7000\r\n"), {body.substr(0, 3000), body.substr(3000)});
    ScriptedPeer files(env::kFilesAddress, release(signer_.sign_stating(body, statement_of(body)), file, true));
    EXPECT_EQ(update(signer_.key_line()), 1);
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(trace_, "port 80" + kNoPatch);
    // The signature is asked for at the address plus ".minisig", the patch at the address plus the
    // installed file's suffix, and the file last. Here Host carries no ":80", unlike
    // download_to_file's request.
    EXPECT_EQ(files.request(0), expected::download_request("/downes/app-2.1.0.exe.minisig", "files.nimbrel.test"));
    EXPECT_EQ(files.request(1), expected::download_request("/downes/app-2.1.0.exe" + patch_suffix_of("old content"),
                                                           "files.nimbrel.test"));
    EXPECT_EQ(files.request(2), expected::download_request("/downes/app-2.1.0.exe", "files.nimbrel.test"));
    // At least once a receive (two segments), then once more at the end; never falling; the context as given.
    ASSERT_GE(told_.calls.size(), 3u);
    EXPECT_EQ(told_.calls.back(), std::make_pair(std::uint64_t(7000), std::uint64_t(7000)));
    for (std::size_t i = 0; i < told_.calls.size(); ++i) {
        EXPECT_EQ(told_.calls[i].second, 7000u);
        EXPECT_EQ(told_.contexts[i], &told_);
        if (i > 0) {
            EXPECT_GE(told_.calls[i].first, told_.calls[i - 1].first);
        }
    }
    // The next-to-last call already has all 7000 bytes, so the last call repeats (7000, 7000) as
    // the closing report.
    EXPECT_EQ(told_.calls[told_.calls.size() - 2].first, 7000u);
}

TEST_F(UpdateDownload, TheStatementMustNameThisReleaseANewerVersionAndTheExactSize) {
    const std::string body = body_of(1500);
    const std::string whole = answer(body);
    // A first chunk of 0x5dc, which is 1500 bytes, holds the whole body. A 16-byte chunk follows,
    // and the stream then stalls with no closing chunk, so it runs past the signed size.
    Script chunked_endless = chunked_in_pieces("", {"5dc\r\n" + body + "\r\n", "10\r\n0123456789abcdef\r\n"},
                                               Ending::stall);
    struct Case {
        const char* name;
        std::string statement;  // the trusted comment
        std::string current;
        Script file;
        int result;
        std::string text;
        int connections;  // 1: the file was never asked for
    } cases[] = {
        {"newer", statement_of(body), "2.0.0", peer::reply(whole), 1, "", 2},
        {"2.10 is newer than 2.9", statement_of(body, "2.10"), "2.9", peer::reply(whole), 1, "", 2},
        {"v2.0 against 2.1.0: V1 reads as 0", statement_of(body, "2.1.0"), "v2.0", peer::reply(whole), 1, "", 2},
        {"an older one replayed", statement_of(body, "1.4.0"), "2.1.0", peer::reply(whole), -6, kNotNewer, 1},
        {"the same one", statement_of(body, "2.1.0"), "2.1.0", peer::reply(whole), -6, kNotNewer, 1},
        {"2.9 is not newer than 2.10", statement_of(body, "2.9"), "2.10", peer::reply(whole), -6, kNotNewer, 1},
        {"1.2 against 1.2.0", statement_of(body, "1.2"), "1.2.0", peer::reply(whole), -6, kNotNewer, 1},
        {"no version", "file:app-2.1.0.exe size:1500", "2.0.0", peer::reply(whole), -5, kSignatureInvalid, 1},
        {"no size", "file:app-2.1.0.exe version:2.1.0", "2.0.0", peer::reply(whole), -5, kSignatureInvalid, 1},
        {"no file", "version:2.1.0 size:1500", "2.0.0", peer::reply(whole), -5, kSignatureInvalid, 1},
        {"a doubled field", statement_of(body) + " version:2.2.0", "2.0.0", peer::reply(whole), -5, kSignatureInvalid,
         1},
        {"an empty value", "file:app-2.1.0.exe version: size:1500", "2.0.0", peer::reply(whole), -5, kSignatureInvalid,
         1},
        {"a size that is not digits", "file:app-2.1.0.exe version:2.1.0 size:0x5dc", "2.0.0", peer::reply(whole), -5,
         kSignatureInvalid, 1},
        {"a version past 31 characters", statement_of(body, "2." + std::string(30, '1')), "2.0.0", peer::reply(whole),
         -5, kSignatureInvalid, 1},
        {"another product's file", statement_of(body, "2.1.0", "other-2.1.0.exe"), "2.0.0", peer::reply(whole), -5,
         kSignatureInvalid, 1},
        {"the name in another case", statement_of(body, "2.1.0", "App-2.1.0.exe"), "2.0.0", peer::reply(whole), -5,
         kSignatureInvalid, 1},
        {"the name with a folder", statement_of(body, "2.1.0", "downes/app-2.1.0.exe"), "2.0.0", peer::reply(whole),
         -5, kSignatureInvalid, 1},
        {"a Content-Length a byte short", statement_of(body), "2.0.0",
         peer::reply(http_header("Content-Length: 1499\r\n") + body.substr(1)), -3, kIncomplete, 2},
        {"a Content-Length a byte over", statement_of(body), "2.0.0",
         peer::reply(http_header("Content-Length: 1501\r\n") + body + "x"), -3, kIncomplete, 2},
        {"an endless chunked body", statement_of(body), "2.0.0", chunked_endless, -3, kIncomplete, 2},
        {"a body to the close one byte short", statement_of(body), "2.0.0",
         peer::reply(http_header("") + body.substr(1)), -3, kIncomplete, 2},
        {"a body to the close one byte over", statement_of(body), "2.0.0", peer::reply(http_header("") + body + "x"),
         -3, kIncomplete, 2},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        told_ = Told();
        // With patch_asked true: where the statement is accepted, a patch is asked for and refused
        // before the file. Where it is refused, only the signature connection happens.
        ScriptedPeer files(env::kFilesAddress, release(signer_.sign_stating(body, c.statement), c.file, true));
        // Version order is numeric per part: 2.10 is newer than 2.9. "1.2" against "1.2.0" counts
        // as the same version and is refused as not newer.
        EXPECT_EQ(update(signer_.key_line(), c.current), c.result) << c.name;
        // Where the file was asked for, a patch was asked for first.
        EXPECT_EQ(trace_, "port 80" + (c.connections == 1 ? "" : kNoPatch) + c.text) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? body : "old content") << c.name;
        files.stop();
        // An accepted statement gives three connections (signature, patch, file); a refused one
        // gives one.
        EXPECT_EQ(files.connections(), c.connections == 1 ? 1 : 3) << c.name;
    }
    // The statement is the trusted comment: one edited on the way fails the global signature.
    Signer::Parts parts = signer_.parts(body, true, statement_of(body, "1.4.0"));
    // Signed with a 1.4.0 statement, which alone would give -6, then edited to 9.9.9. The -5
    // result shows the signature check fails before any version comparison.
    parts.trusted_comment = statement_of(body, "9.9.9");
    ScriptedPeer files(env::kFilesAddress, release(Signer::text(parts), peer::reply(whole)));
    write_file(target_, "old content");
    EXPECT_EQ(update(signer_.key_line(), "2.0.0"), -5);
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_EQ(files.connections(), 1);
}

TEST(Statement, IsReadAsMinisignsOwnCommentIsWritten) {
    struct Case {
        const char* comment;
        bool read;
        const char* file;
        const char* version;
        std::uint64_t size;
    } cases[] = {
        {"file:a.exe version:2.1.0 size:10", true, "a.exe", "2.1.0", 10},
        {"timestamp:1\tfile:a.exe\thashed\tversion:1\tsize:0", true, "a.exe", "1", 0},
        {"  size:9007199254740992   file:a  version:x  ", true, "a", "x", 9007199254740992ull},
        {"file:a.exe version:2.1.0 size:9007199254740993", false, "", "", 0},
        {"file:a.exe version:2.1.0 size:+1", false, "", "", 0},
        {"file:a.exe version:2.1.0 size:1 size:1", false, "", "", 0},
        {"file:a.exe file:a.exe version:2.1.0 size:1", false, "", "", 0},
        {"File:a.exe version:2.1.0 size:1", false, "", "", 0},
        {"file:a:b version:2:1 size:1", true, "a:b", "2:1", 1},
        {"", false, "", "", 0},
    };
    for (const Case& c : cases) {
        nimbrel::Statement statement;
        // Fields may be split by blanks or tabs, and unknown fields are skipped. file, version and
        // size must each appear exactly once, with lower-case keys. The value runs from the first
        // colon, as "a:b" shows. size must be plain digits: 9007199254740992 is read, but one
        // more, or a leading '+', is refused.
        EXPECT_EQ(nimbrel::read_statement(c.comment, statement), c.read) << c.comment;
        if (!c.read) continue;
        EXPECT_EQ(statement.file, c.file) << c.comment;
        EXPECT_EQ(statement.version, c.version) << c.comment;
        EXPECT_EQ(statement.size, c.size) << c.comment;
    }
    const std::pair<const char*, const char*> names[] = {
        {"http://h/d/app-2.1.0.exe", "app-2.1.0.exe"},
        {"https://h/d/app%202.1.exe?X-Amz-Signature=a/b#c/d", "app 2.1.exe"},
        {"http://h/d/%E6%9B%B4%E6%96%B0.exe", "\xe6\x9b\xb4\xe6\x96\xb0.exe"},
        {"http://h/d/a%2", "a%2"},
        {"http://h?x=/a.exe", ""},
        {"http://h/", ""},
    };
    // The name is the last path segment, percent-decoded. A query or fragment is ignored even when
    // it holds slashes, and an incomplete escape such as "%2" is kept as written. An address with
    // no segment gives "".
    for (const auto& name : names) EXPECT_EQ(nimbrel::address_file_name(name.first), name.second) << name.first;
}

TEST_F(UpdateDownload, AnyListedKeyMaySignDuringAChangeover) {
    const std::string body = body_of(900);
    const Signer old_key;
    const Signer new_key;
    const Signer impostor = old_key.impostor();
    // Two key files joined, the second with CRLF line endings.
    const std::string both = old_key.pub_file() + "\n" + new_key.pub_file("\r\n");
    struct Case {
        const char* name;
        const Signer* by;
        std::string keys;
        int result;
    } cases[] = {
        {"the old key, both listed", &old_key, both, 1},
        {"the new key, both listed", &new_key, both, 1},
        {"the new key, only the old listed", &new_key, old_key.key_line(), -5},
        {"a key of the same id before the signer's", &old_key, impostor.key_line() + "\n" + old_key.key_line(), 1},
        {"the same id, but not the signer's key", &old_key, impostor.key_line(), -5},
        {"one key of the list unusable", &old_key, both + base64("Ed" + new_key.id + std::string(32, '\0')), 0},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress,
                           release(c.by->sign_stating(body, statement_of(body)), peer::reply(answer(body)), true));
        EXPECT_EQ(update(c.keys), c.result) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? body : "old content") << c.name;
        if (c.result == 0) {
            EXPECT_EQ(trace_, "port 80" + kKeyInvalid) << c.name;
        }
    }
    // download_file_signed takes the same lists.
    ScriptedPeer files(env::kFilesAddress, release(new_key.sign(body), peer::reply(answer(body))));
    StdoutCapture capture;
    EXPECT_EQ(nimbrel::download_signed_to_file(kReleaseUrl.c_str(), target_.c_str(), both.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(target_), body);
}

TEST_F(UpdateDownload, TheCallbackMayCancelAtAnyCallAndNothingIsLeft) {
    const std::string body = body_of(5000);
    const std::string signature = signer_.sign_stating(body, statement_of(body));
    for (std::size_t at : {0u, 1u, 2u, 3u}) {
        write_file(target_, "old content");
        told_ = Told();
        told_.cancel_at = at;  // 0: the first receive; 3: the last call, with the whole body in
        // The 5000 bytes come in pieces of 1000, 2000 and 2000. Calls 0 to 2 follow the receives,
        // and call 3 is the closing report.
        ScriptedPeer files(env::kFilesAddress,
                           release(signature, body_in_pieces(http_header("Content-Length: 5000\r\n"),
                                                             {body.substr(0, 1000), body.substr(1000, 2000),
                                                              body.substr(3000)}),
                                   true));
        // Whatever the call that cancels, the result is -7 with kCancelled after the patch trace.
        // tell is called exactly at + 1 times, and the target is unchanged.
        EXPECT_EQ(update(signer_.key_line()), -7) << at;
        EXPECT_EQ(trace_, "port 80" + kNoPatch + kCancelled) << at;
        EXPECT_EQ(told_.calls.size(), at + 1) << at;
        EXPECT_EQ(read_file(target_), "old content") << at;
    }
}

TEST_F(UpdateDownload, HttpsIsAlwaysTlsAndAWrittenPortIsThePortConnectedTo) {
    const std::string body = body_of(300);
    const std::string signature = signer_.sign_stating(body, statement_of(body));
    {
        // With tls off in the settings, https still goes over TLS to 443: a peer there that speaks
        // plain HTTP fails the handshake, and nothing reaches port 80.
        ScriptedPeer clear(env::kFilesAddress, peer::reply(answer(signature)));
        Script plain = peer::reply(answer(signature));
        // The peer on 443 sends its plain reply first, so a TLS client meets it during the
        // handshake.
        plain.speaks_first = true;
        ScriptedPeer plain_on_443(env::kFilesAddress, plain, 443);
        // The result 0 comes with kConnectFailed after "port 443", and the clear-text peer on port
        // 80 gets no connection.
        EXPECT_EQ(update(signer_.key_line(), "2.0.0", "https://files.nimbrel.test/downes/app-2.1.0.exe"), 0);
        EXPECT_EQ(trace_, "port 443" + kConnectFailed);
        EXPECT_EQ(clear.connections(), 0);
        EXPECT_EQ(plain_on_443.request().find("GET "), std::string::npos) << "sent in clear text";
    }
    // Nothing was written to target_ in this test, so release() is built without the patch step.
    ScriptedPeer files(env::kFilesAddress, release(signature, peer::reply(answer(body))), 8080);
    EXPECT_EQ(update(signer_.key_line(), "2.0.0", "http://files.nimbrel.test:8080/downes/app-2.1.0.exe"), 1);
    EXPECT_EQ(trace_, "port 8080");
    EXPECT_EQ(read_file(target_), body);
    // The Host header keeps the written port, ":8080".
    EXPECT_EQ(files.request(1), expected::download_request("/downes/app-2.1.0.exe", "files.nimbrel.test:8080"));
}

TEST_F(UpdateDownload, TheFileNameComesFromTheCallersAddressNotTheRedirects) {
    const std::string body = body_of(400);
    // A release host's presigned redirect, for the signature and for the file.
    const std::string presigned = "http://files2.nimbrel.test/objects/4f2a9c?X-Amz-Signature=ab12";
    // The origin's single script answers both the signature and the file request with the same
    // presigned redirect. storage then serves the two follow-ups in that order.
    ScriptedPeer files(env::kFilesAddress,
                       peer::reply("HTTP/1.1 302 Found\r\nLocation: " + presigned + "\r\nContent-Length: 0\r\n\r\n"));
    ScriptedPeer storage("127.0.0.10", release(signer_.sign_stating(body, statement_of(body)),
                                                peer::reply(answer(body))));
    EXPECT_EQ(update(signer_.key_line(), "2.0.0", kReleaseUrl, folder_), 1);
    // Saved under app-2.1.0.exe from kReleaseUrl, although the presigned address ends in "4f2a9c".
    EXPECT_EQ(read_file(folder_ + "app-2.1.0.exe"), body);
    EXPECT_EQ(storage.connections(), 2);
    // Removes the saved file so no extra entry stays in folder_.
    std::remove((folder_ + "app-2.1.0.exe").c_str());
}

TEST_F(UpdateDownload, ASavePathIsUtf8) {
    const std::string body = body_of(600);
    const std::string signature = signer_.sign_stating(body, statement_of(body));
    for (const std::string& name : {std::string("\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f"),
                                    std::string("\xe6\x9b\xb4\xe6\x96\xb0")}) {  // Обновления, 更新
        const std::string folder = folder_ + name + "/";
        // Each folder is created fresh and removed after its case.
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ScriptedPeer files(env::kFilesAddress, release(signature, peer::reply(answer(body))));
        EXPECT_EQ(update(signer_.key_line(), "2.0.0", kReleaseUrl, folder), 1) << name;
        EXPECT_EQ(read_file(folder + "app-2.1.0.exe"), body) << name;
        EXPECT_EQ(std::remove((folder + "app-2.1.0.exe").c_str()), 0);
        EXPECT_EQ(rmdir(folder.c_str()), 0);
    }
    // What is not UTF-8 is refused before anything is sent.
    ScriptedPeer files(env::kFilesAddress, release(signature, peer::reply(answer(body))));
    // A name whose bytes are not UTF-8 returns 0 with kFileNameInvalid, and the peer sees no
    // connection.
    EXPECT_EQ(update(signer_.key_line(), "2.0.0", kReleaseUrl, folder_ + "\xc0\xaf.exe"), 0);
    EXPECT_EQ(trace_, "port 80" + kFileNameInvalid);
    EXPECT_EQ(files.connections(), 0);
}

TEST_F(UpdateDownload, ThroughTheSharedLibrary) {
    lib::Exports exports = lib::load();
    ASSERT_NE(exports.download_update, nullptr);
    const std::string body = body_of(2000);
    ScriptedPeer files(env::kFilesAddress,
                       release(signer_.sign_stating(body, statement_of(body)), peer::reply(answer(body))));
    StdoutCapture capture;
    // The exported function takes the same arguments in the same order as download_release,
    // callback and context last.
    EXPECT_EQ(exports.download_update(kReleaseUrl.c_str(), target_.c_str(), signer_.key_line().c_str(), "2.0.0", tell,
                                      &told_),
              1);
    EXPECT_EQ(read_file(target_), body);
    // The last report is the whole body, (2000, 2000).
    EXPECT_EQ(told_.calls.back(), std::make_pair(std::uint64_t(2000), std::uint64_t(2000)));
}

}  // namespace
