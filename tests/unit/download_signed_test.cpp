// download_file_signed: the signature file beside the download, fetched
// first, read as minisign reads it, and checked with the caller's key; the
// file replaces the target only when its signature verifies. Keys and
// signatures are made here with libsodium, in minisign's formats.
#include <cstring>

#include "crypto/ed25519.h"
#include "download_fixture.h"
#include "minisign.h"
#include "signer.h"

namespace {

using namespace download_fixture;
using namespace signer;

// The refusal messages that the tests expect to follow "port 80" in the captured output.
const std::string kKeyInvalid = nimbrel::texts::kKeyInvalid;
const std::string kSignatureInvalid = nimbrel::texts::kSignatureInvalid;

// Adds a Signer to the download fixture, whose keys both sign the served files and are handed to
// the call as the trusted key.
class SignedDownload : public Download {
protected:
    // Like the fixture's download, but it calls the signed entry point with the given key text. It
    // captures stdout into trace_ and passes record_progress so progress_calls fills.
    int download_signed(const std::string& key, const std::string& url = kUrl) {
        StdoutCapture capture;
        const int result = nimbrel::download_signed_to_file(url.c_str(), target_.c_str(), key.c_str(), record_progress);
        trace_ = capture.text();
        return result;
    }
    // One key pair per test object; cases that need a second key make their own Signer.
    Signer signer_;
};

TEST_F(SignedDownload, ASignedFileIsSavedInEitherFormWithTheKeyInEitherForm) {
    // The signature's request is the file's path with ".minisig" appended, on the same host and
    // port.
    const std::string sig_request = expected::download_request("/downes/tavo.rar.minisig", "files.nimbrel.test:80");
    const std::string file_request = expected::download_request("/downes/tavo.rar", "files.nimbrel.test:80");
    struct Case {
        std::string name;
        std::size_t size;
        // True selects the default form that signs a digest of the file; false selects the legacy
        // form that signs the file itself.
        bool prehashed;
        std::string key;
    } cases[] = {
        {"empty, default form, key line", 0, true, signer_.key_line()},
        {"1023 bytes, default form, .pub text", 1023, true, signer_.pub_file()},
        {"64 KiB, default form, .pub text with CR LF", 65536, true, signer_.pub_file("\r\n")},
        {"one byte, legacy form", 1, false, signer_.key_line() + "\n"},
        {"70000 bytes, legacy form", 70000, false, signer_.pub_file()},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        progress_calls.clear();
        const std::string body = body_of(c.size);
        // The signature is served first and the file second, which matches the request order
        // checked below.
        ScriptedPeer files(env::kFilesAddress, {peer::reply(answer(signer_.sign(body, c.prehashed))), peer::reply(answer(body))});
        EXPECT_EQ(download_signed(c.key), 1) << c.name;
        // A success prints nothing beyond the port line.
        EXPECT_EQ(trace_, "port 80") << c.name;
        EXPECT_TRUE(read_file(target_) == body) << c.name;
        // One entry in the folder: the target itself, with no signature or partial file left
        // beside it.
        EXPECT_EQ(folder_entries(), 1u) << c.name;
        ASSERT_EQ(files.connections(), 2) << c.name;
        EXPECT_EQ(files.request(0), sig_request) << c.name;
        EXPECT_EQ(files.request(1), file_request) << c.name;
        // The callback follows the file alone.
        if (c.size > 0) {
            EXPECT_EQ(progress_calls.back(), 100) << c.name;
        }
    }
}

// Each of these is -5 with the old target kept and nothing beside it;
// file_asked says whether the file itself was fetched.
TEST_F(SignedDownload, EveryFaultOfTheSignatureOrTheFileKeepsTheTarget) {
    const std::string body = body_of(5000);
    // A valid signature of body split into its fields. The cases below change one field at a time
    // and rebuild the text with Signer::text.
    const Signer::Parts good = signer_.parts(body);
    const Signer other;
    auto with = [&](auto change) {
        Signer::Parts p = good;
        change(p);
        return Signer::text(p);
    };
    // Toggles the lowest bit of one byte, so the file keeps its length and differs in a single
    // bit.
    auto flipped = [&](std::size_t at) {
        std::string changed = body;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        return changed;
    };
    struct Case {
        std::string name;
        std::string signature_answer;
        std::string file;
        bool file_asked;
    } cases[] = {
        {"first byte flipped", answer(Signer::text(good)), flipped(0), true},
        {"middle byte flipped", answer(Signer::text(good)), flipped(2500), true},
        {"last byte flipped", answer(Signer::text(good)), flipped(4999), true},
        {"a byte cut", answer(Signer::text(good)), body.substr(0, 4999), true},
        {"a byte added", answer(Signer::text(good)), body + "x", true},
        {"legacy signature, a byte flipped", answer(signer_.sign(body, false)), flipped(10), true},
        {"signature altered", answer(with([](Signer::Parts& p) { p.file_signature[3] ^= 4; })), body, false},
        {"trusted comment altered", answer(with([](Signer::Parts& p) { p.trusted_comment += "!"; })), body, false},
        {"global signature altered", answer(with([](Signer::Parts& p) { p.global_signature[40] ^= 1; })), body, false},
        {"key id altered", answer(with([](Signer::Parts& p) { p.algorithm_and_id[5] ^= 1; })), body, false},
        {"another algorithm", answer(with([](Signer::Parts& p) { p.algorithm_and_id[1] = 'X'; })), body, false},
        {"another key", answer(other.sign(body)), body, false},
        {"another key under this key's id", answer([&] {
             Signer impostor;
             impostor.id = signer_.id;
             return impostor.sign(body);
         }()), body, false},
        {"the trusted prefix without its blank", answer([&] {
             std::string text = Signer::text(good);
             // "trusted comment: " is 17 bytes. Replacing it with the 16-byte form without the
             // blank moves every following byte by one.
             text.replace(text.find("\ntrusted comment: ") + 1, 17, "trusted comment:");
             return text;
         }()), body, false},
        {"another prefix of the same length before the trusted comment", answer([&] {
             std::string text = Signer::text(good);
             // A prefix of the same 17 bytes with one character changed, so only the text of the
             // prefix is at fault, not the offsets.
             text.replace(text.find("\ntrusted comment: ") + 1, 17, "trusted_comment: ");
             return text;
         }()), body, false},
        {"an untrusted comment of 1023 bytes, which minisign's buffer cuts",
         answer("untrusted comment: " + std::string(1023 - 19, 'u') + Signer::text(good).substr(Signer::text(good).find('\n'))),
         body, false},
        {"missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", body, false},
        {"gone", "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", body, false},
        {"empty", answer(""), body, false},
        {"junk", answer("<html>no signature here</html>\n"), body, false},
        {"1 MB long", answer(std::string(1 << 20, 'A')), body, false},
        {"8193 bytes of which the first four lines are good",
         answer(Signer::text(good) + std::string(8193 - Signer::text(good).size(), '\n')), body, false},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        // The file is always offered as the second answer; file_asked decides whether the second
        // connection is ever made.
        ScriptedPeer files(env::kFilesAddress, {peer::reply(c.signature_answer), peer::reply(answer(c.file))});
        EXPECT_EQ(download_signed(signer_.key_line()), -5) << c.name;
        EXPECT_EQ(trace_, "port 80" + kSignatureInvalid) << c.name;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
        EXPECT_EQ(files.connections(), c.file_asked ? 2 : 1) << c.name;
    }
    // What minisign takes is taken: CR LF line ends, and an untrusted comment that just fits its buffer.
    for (const std::string& text :
         {Signer::text(good, "\r\n"),
          "untrusted comment: " + std::string(1022 - 19, 'u') + Signer::text(good).substr(Signer::text(good).find('\n'))}) {
        write_file(target_, "old content");
        ScriptedPeer files(env::kFilesAddress, {peer::reply(answer(text)), peer::reply(answer(body))});
        EXPECT_EQ(download_signed(signer_.key_line()), 1) << text.substr(0, 40);
        EXPECT_TRUE(read_file(target_) == body);
    }
    // At exactly 8192 bytes the file is still a signature file.
    write_file(target_, "old content");
    // Padded to exactly 8192 bytes, the largest size these cases show being accepted.
    const std::string padded = Signer::text(good) + std::string(8192 - Signer::text(good).size(), '\n');
    ScriptedPeer files(env::kFilesAddress, {peer::reply(answer(padded)), peer::reply(answer(body))});
    EXPECT_EQ(download_signed(signer_.key_line()), 1);
    EXPECT_TRUE(read_file(target_) == body);
}

TEST_F(SignedDownload, AnROfSmallOrderIsRefusedThoughTheEquationHolds) {
    // R the neutral point and S = k * a: [S]B = R + [k]A holds for the key's own scalar a, so only
    // the check of R refuses it, as libsodium's does.
    const std::string body = body_of(700);
    // In the default form the signed message is this 64-byte generic hash of the file, not the
    // file itself.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr,
                       0);
    unsigned char expanded[crypto_hash_sha512_BYTES];
    // Clears the low three bits, clears the top bit and sets the next one, as Ed25519 clamps the
    // expanded seed; the first 32 bytes then give the secret scalar a.
    crypto_hash_sha512(expanded, signer_.secret, 32);  // the seed, as Ed25519 expands it
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    unsigned char wide[64] = {0};
    std::memcpy(wide, expanded, 32);
    unsigned char scalar[crypto_core_ed25519_SCALARBYTES];
    // Reducing a zero-padded 64-byte copy yields a as a scalar modulo the group order, ready for
    // scalar_mul.
    crypto_core_ed25519_scalar_reduce(scalar, wide);
    // A first byte of 1 with the rest zero is the encoding of the neutral point, y = 1, used as R.
    unsigned char identity[32] = {1};
    unsigned char hashed[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, identity, 32);
    crypto_hash_sha512_update(&state, signer_.point, 32);
    crypto_hash_sha512_update(&state, digest, sizeof digest);
    // k = SHA-512(R, A, message), computed just as a verifier would, so [S]B = R + [k]A holds with
    // S = k * a because R adds nothing.
    crypto_hash_sha512_final(&state, hashed);
    unsigned char k[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(k, hashed);
    unsigned char signature[64];
    std::memcpy(signature, identity, 32);
    crypto_core_ed25519_scalar_mul(signature + 32, k, scalar);
    // Checks first that libsodium refuses this signature, then that the program's own verifier
    // refuses it as well.
    ASSERT_NE(crypto_sign_verify_detached(signature, digest, sizeof digest, signer_.point), 0);
    EXPECT_FALSE(nimbrel::crypto::ed25519_verify(signature, digest, sizeof digest, signer_.point));
    Signer::Parts parts = signer_.parts(body);
    parts.file_signature.assign(reinterpret_cast<const char*>(signature), 64);
    // The global signature is made valid over the forged file signature, so the only fault left in
    // the signature file is R itself.
    parts.global_signature = raw_signature(parts.file_signature + parts.trusted_comment, signer_.secret);
    write_file(target_, "old content");
    ScriptedPeer files(env::kFilesAddress, {peer::reply(answer(Signer::text(parts))), peer::reply(answer(body))});
    EXPECT_EQ(download_signed(signer_.key_line()), -5);
    EXPECT_EQ(read_file(target_), "old content");
}

TEST_F(SignedDownload, AKeyThatCannotBeUsedIsRefusedBeforeSending) {
    const std::string line = signer_.key_line();
    // A well-formed key in every respect except its two algorithm bytes.
    std::string other_algorithm = base64("Eb" + signer_.id + std::string(reinterpret_cast<const char*>(signer_.point), 32));
    std::string small_order = base64("Ed" + signer_.id + std::string(32, '\0'));
    std::string off_curve = base64("Ed" + signer_.id + std::string("\x02") + std::string(31, '\0'));
    const char* const keys[] = {"", "RW", "untrusted comment: x\n"};
    // A reply is ready, but the check at the end expects that no connection was ever made.
    ScriptedPeer files(env::kFilesAddress, peer::reply(answer("x")));
    // Each key here has one fault: it is cut short, has a stray character, padding or whitespace,
    // carries a comment line, or has bad line ends. Some are whole lists in which a single bad key
    // spoils the rest.
    for (const std::string& key : {std::string(keys[0]), std::string(keys[1]), std::string(keys[2]),
                                   line.substr(0, 55), line + "A", line + "=", " " + line, line + " ",
                                   line + "\nmore", "comment\n" + line, line + "\r", line + "\r\r\n",
                                   other_algorithm, small_order, off_curve,
                                   // one unusable key refuses a list
                                   line + "\n" + small_order, off_curve + "\n" + line,
                                   [&line] {
                                       // Nine copies of a usable line, each ended by a newline,
                                       // are refused as well.
                                       std::string nine;
                                       for (int i = 0; i < 9; ++i) nine += line + "\n";
                                       return nine;
                                   }()}) {
        // A result of 0 together with the key-invalid text marks a refusal made before any
        // request.
        EXPECT_EQ(download_signed(key), 0) << "[" << key << "] " << key.size();
        EXPECT_EQ(trace_, "port 80" + kKeyInvalid) << key;
    }
    EXPECT_EQ(files.connections(), 0);
    // The target was never written beforehand, and the refusal does not create it.
    EXPECT_FALSE(file_exists(target_));
}

TEST_F(SignedDownload, TheSignatureFollowsRedirectsAndSitsBeforeTheQuery) {
    const std::string body = body_of(3000);
    ScriptedPeer mirror(env::kFilesAddress,
                        {peer::reply("HTTP/1.1 302 Found\r\nLocation: /releases/sig?token=1\r\nContent-Length: 0\r\n\r\n"),
                         peer::reply(answer(signer_.sign(body))), peer::reply(answer(body))});
    // ".minisig" is inserted before the query, the query is kept, and the fragment is not sent in
    // any request.
    EXPECT_EQ(download_signed(signer_.key_line(), kUrl + "?token=abc#part"), 1);
    EXPECT_TRUE(read_file(target_) == body);
    ASSERT_EQ(mirror.connections(), 3);
    // The first request goes to the original location. The 302 then sends the signature fetch to
    // its own path and query, while the file request still uses the original query.
    EXPECT_EQ(mirror.request(0), expected::download_request("/downes/tavo.rar.minisig?token=abc", "files.nimbrel.test:80"));
    EXPECT_EQ(mirror.request(1), expected::download_request("/releases/sig?token=1", "files.nimbrel.test:80"));
    EXPECT_EQ(mirror.request(2), expected::download_request("/downes/tavo.rar?token=abc", "files.nimbrel.test:80"));
}

TEST_F(SignedDownload, AResumedOrRestartedBodyIsVerifiedWhole) {
    const std::string body = body_of(3000);
    const std::string changed = body_of(2999) + "z";
    // A ranged 200 with a strong ETag, so a break after 1000 bytes is resumed or restarted, as in
    // the resume tests.
    const std::string head = "Content-Length: 3000\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n";
    const std::string rest = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-2999/3000\r\n"
                             "Content-Length: 2000\r\nETag: \"v1\"\r\n\r\n";
    struct Case {
        const char* name;
        std::string signed_body;
        std::vector<Script> file;
        int result;
    } cases[] = {
        {"resumed", body, {peer::reply(http_header(head) + body.substr(0, 1000)), peer::reply(rest + body.substr(1000))}, 1},
        {"started over with the signed bytes", body,
         {peer::reply(http_header(head) + changed.substr(0, 1000)), peer::reply(answer(body))}, 1},
        {"started over with other bytes", body,
         {peer::reply(http_header(head) + body.substr(0, 1000)), peer::reply(answer(changed))}, -5},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        std::vector<Script> scripts = {peer::reply(answer(signer_.sign(c.signed_body)))};
        scripts.insert(scripts.end(), c.file.begin(), c.file.end());
        ScriptedPeer files(env::kFilesAddress, scripts);
        EXPECT_EQ(download_signed(signer_.key_line()), c.result) << c.name;
        EXPECT_EQ(read_file(target_), c.result == 1 ? body : "old content") << c.name;
        EXPECT_EQ(files.connections(), 3) << c.name;
        EXPECT_EQ(folder_entries(), 1u) << c.name;
    }
}

TEST_F(SignedDownload, FailuresOfTheSignaturesFetchAreTheDownloadsOwn) {
    const std::string body = body_of(100);
    write_file(target_, "old content");
    {
        // Nobody listens: nothing was sent.
        EXPECT_EQ(download_signed(signer_.key_line()), 0);
        // With no listener nothing reaches the server, and the result is 0 with the connect-failed
        // text rather than -5.
        EXPECT_EQ(trace_, "port 80" + kConnectFailed);
    }
    // What is not the signature's fault is the download's: as download_file meets it, -3, the
    // file never asked for.
    for (const std::string& signature_answer :
         {http_header("Content-Length: 500\r\n") + "untrusted",  // ends short
          std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
          std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"),
          std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
          std::string("HTTP/1.1 302 Found\r\nLocation: ftp://files.nimbrel.test/x\r\nContent-Length: 0\r\n\r\n"),
          std::string("HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n")}) {
        ScriptedPeer files(env::kFilesAddress, {peer::reply(signature_answer), peer::reply(answer(body))});
        // These signature-fetch failures give -3 and the incomplete text, never the
        // signature-invalid text, and the file is not fetched after them.
        EXPECT_EQ(download_signed(signer_.key_line()), -3) << signature_answer;
        EXPECT_EQ(trace_, "port 80" + kIncomplete) << signature_answer;
        EXPECT_EQ(files.connections(), 1) << signature_answer;
    }
    EXPECT_EQ(read_file(target_), "old content");
}

TEST_F(SignedDownload, ThroughTheSharedLibrary) {
    // Loads the built shared library and reads its exported entry points; the signed download must
    // be among them.
    lib::Exports exports = lib::load();
    ASSERT_NE(exports.download_signed, nullptr);
    const std::string body = body_of(5000);
    ScriptedPeer files(env::kFilesAddress, {peer::reply(answer(signer_.sign(body))), peer::reply(answer(body))});
    StdoutCapture capture;
    // Called through the exported pointer with the .pub text as the key, and the result and
    // progress are checked as for the direct call.
    EXPECT_EQ(exports.download_signed(kUrl.c_str(), target_.c_str(), signer_.pub_file().c_str(), record_progress), 1);
    EXPECT_TRUE(read_file(target_) == body);
    EXPECT_EQ(progress_calls.back(), 100);
}

}  // namespace
