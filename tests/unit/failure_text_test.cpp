// nimbrel_last_failure and nimbrel_result_text: each failure a call can meet,
// told in a sentence that names the host, what it answered and why, and
// nothing secret; empty after a success; each thread's own.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "download_fixture.h"
#include "failure.h"
#include "settings.h"
#include "signer.h"

namespace {

using namespace download_fixture;
using namespace signer;

// What no sentence may hold: the test settings' token secret, a password
// written in an address, a token in a query.
const char* const kSecrets[] = {env::kTokenSecret, "s3cret-pw", "T0KEN-in-query"};

void expect_no_secret(const std::string& sentence, const std::string& name) {
    for (const char* secret : kSecrets) EXPECT_EQ(sentence.find(secret), std::string::npos) << name << ": " << sentence;
}

std::string answer_of(const std::string& status, const std::string& body = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Two threads meet here, each waiting for the other.
class Meeting {
public:
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int round = arrived_ / 2;
        if (++arrived_ % 2 == 0) {
            met_.notify_all();
            return;
        }
        met_.wait(lock, [&] { return arrived_ / 2 > round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable met_;
    int arrived_ = 0;
};

class FailureText : public Download {
protected:
    void SetUp() override {
        Download::SetUp();
        exports_ = lib::load();
        ASSERT_NE(exports_.last_failure, nullptr);
        ASSERT_NE(exports_.result_text, nullptr);
    }
    // The sentence the shared library gives after its last call on this thread.
    std::string said() const { return exports_.last_failure(); }
    lib::Exports exports_;
    Signer signer_;
};

// Every failure of a download, through the shared library as a program meets
// it: the result, and the words the sentence must hold.
TEST_F(FailureText, EachFailureOfADownloadIsToldWithItsFacts) {
    const std::string body = body_of(3000);
    const Signer other;
    const std::string missing_folder = folder_ + "no-such-folder/app.bin";
    struct Case {
        std::string name;
        std::vector<Script> scripts;  // files.nimbrel.test's answers
        std::string url;
        enum { plain, verified, signed_by_us } kind;
        int result;
        std::vector<std::string> words;
        std::string save_path = "";
    } cases[] = {
        {"404", {peer::reply(answer_of("404 Not Found", "no"))}, kUrl, Case::plain, -3,
         {"files.nimbrel.test answered 404 Not Found"}},
        {"503", {peer::reply(answer_of("503 Service Unavailable"))}, kUrl, Case::plain, -3,
         {"files.nimbrel.test answered 503 Service Unavailable"}},
        {"a body cut short", {peer::reply(http_header("Content-Length: 3000\r\n") + body.substr(0, 1200))}, kUrl,
         Case::plain, -3, {"files.nimbrel.test", "closed the connection after 1.2 KB of 3.0 KB"}},
        {"a reset in the body", {Script{{Segment{http_header("Content-Length: 3000\r\n") + body.substr(0, 500), 0}}, Ending::reset}},
         kUrl, Case::plain, -3, {"files.nimbrel.test", "500 bytes of 3.0 KB"}},
        {"a chunked body that is not", {peer::reply(http_header("Transfer-Encoding: chunked\r\n") + "zz\r\n")}, kUrl,
         Case::plain, -3, {"files.nimbrel.test", "chunked body is malformed"}},
        {"a redirect to ftp", {peer::reply("HTTP/1.1 302 Found\r\nLocation: ftp://files.nimbrel.test/f\r\nContent-Length: 0\r\n\r\n")},
         kUrl, Case::plain, -3, {"redirect", "ftp://files.nimbrel.test/f"}},
        {"nobody listens", {}, "http://refused.nimbrel.test/app.bin", Case::plain, 0, {"refused.nimbrel.test:80", "refused"}},
        {"a name that does not resolve", {}, "http://nowhere.nimbrel.test/app.bin", Case::plain, 0,
         {"nowhere.nimbrel.test did not resolve"}},
        {"a folder that is not there", {peer::reply(answer_of("200 OK", body))}, kUrl, Case::plain, -2,
         {"could not create", folder_ + "no-such-folder/", "No such file or directory"}, missing_folder},
        {"another digest", {peer::reply(answer_of("200 OK", body))}, kUrl, Case::verified, -4,
         {"SHA-256", "not the one given"}},
        {"no signature", {peer::reply(answer_of("404 Not Found"))}, kUrl, Case::signed_by_us, -5,
         {"no signature at http://files.nimbrel.test/downes/tavo.rar.minisig (404 Not Found)"}},
        {"the signature's server fails", {peer::reply(answer_of("500 Internal Server Error"))}, kUrl, Case::signed_by_us,
         -3, {"tavo.rar.minisig", "files.nimbrel.test answered 500 Internal Server Error"}},
        {"signed by another key", {peer::reply(answer_of("200 OK", other.sign(body))), peer::reply(answer_of("200 OK", body))},
         kUrl, Case::signed_by_us, -5,
         {"by key " + [&] {
              std::string hex;
              for (std::size_t i = other.id.size(); i-- > 0;) {
                  char pair[3];
                  std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(other.id[i]));
                  hex += pair;
              }
              return hex;
          }(),
          "not one of the keys given"}},
        {"signed bytes that are not these", {peer::reply(answer_of("200 OK", signer_.sign(body + "x"))), peer::reply(answer_of("200 OK", body))},
         kUrl, Case::signed_by_us, -5, {"does not verify for the file received"}},
        {"a token in the address", {peer::reply(answer_of("404 Not Found"))},
         "http://files.nimbrel.test/downes/tavo.rar?key=T0KEN-in-query", Case::plain, -3,
         {"files.nimbrel.test answered 404 Not Found"}},
        {"a password in the address", {peer::reply(answer_of("404 Not Found"))},
         "http://bob:s3cret-pw@files.nimbrel.test/downes/tavo.rar", Case::plain, 0, {"address"}},
    };
    for (const Case& c : cases) {
        write_file(target_, "old content");
        std::unique_ptr<ScriptedPeer> files;
        if (!c.scripts.empty()) files.reset(new ScriptedPeer(env::kFilesAddress, c.scripts));
        const std::string path = c.save_path.empty() ? target_ : c.save_path;
        int result = 99;
        std::unique_ptr<StdoutCapture> capture(new StdoutCapture);
        switch (c.kind) {
            case Case::plain:
                result = exports_.download(c.url.c_str(), path.c_str(), record_progress);
                break;
            case Case::verified:
                result = exports_.download_verified(c.url.c_str(), path.c_str(), std::string(64, 'a').c_str(), record_progress);
                break;
            case Case::signed_by_us:
                result = exports_.download_signed(c.url.c_str(), path.c_str(), signer_.key_line().c_str(), record_progress);
                break;
        }
        const std::string sentence = said();
        capture.reset();
        EXPECT_EQ(result, c.result) << c.name;
        for (const std::string& word : c.words) EXPECT_NE(sentence.find(word), std::string::npos) << c.name << ": " << sentence;
        expect_no_secret(sentence, c.name);
        // One sentence of printable ASCII, which any console and any window shows as it is.
        for (char ch : sentence) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name << ": " << sentence;
        EXPECT_EQ(read_file(target_), "old content") << c.name;
    }
    // After a success the text is empty again, whatever came before.
    ScriptedPeer files(env::kFilesAddress, peer::reply(answer_of("200 OK", body)));
    int result = 0;
    {
        StdoutCapture capture;
        result = exports_.download(kUrl.c_str(), target_.c_str(), nullptr);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(said(), "");
}

// One of the library's own calls, begun as an export begins it, its trace lines kept from the output.
template <typename Call>
int quietly(Call call) {
    nimbrel::failure::begin();
    StdoutCapture capture;
    return call();
}

// What the shared library's tests cannot set (a proxy, a short stall window),
// with the library's own calls under chosen settings.
TEST_F(FailureText, AProxyAndAStallAreToldWithTheirFacts) {
    const nimbrel::Settings with_proxy{env::kServiceHost, env::kServiceAddress, env::kTokenSecret, "off", "off",
                                       "http://alice:s3cret-pw@proxy.nimbrel.test:3128", ""};
    const std::string refusal =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
        "Content-Length: 0\r\n\r\n";
    Script asks = peer::reply(refusal);
    asks.then = {{Segment{refusal, 0}}};  // the credentials, on the same connection, refused too
    {
        ScriptedPeer proxy(env::kProxyAddress, asks, 3128);
        EXPECT_EQ(quietly([&] { return nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, nullptr, with_proxy); }), -3);
        const std::string sentence = nimbrel::failure::text();
        EXPECT_NE(sentence.find("proxy.nimbrel.test:3128 refused the credentials (407, Basic tried)"), std::string::npos)
            << sentence;
        expect_no_secret(sentence, "a wrong password");
    }
    {
        // A proxy that offers only what cannot be answered.
        ScriptedPeer proxy(env::kProxyAddress,
                           peer::reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest "
                                       "realm=\"x\", nonce=\"1\"\r\nContent-Length: 0\r\n\r\n"),
                           3128);
        const nimbrel::Settings without_credentials{env::kServiceHost, env::kServiceAddress, env::kTokenSecret, "off", "off",
                                                    "http://proxy.nimbrel.test:3128", ""};
        EXPECT_EQ(quietly([&] { return nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, nullptr, without_credentials); }), -3);
        EXPECT_NE(std::string(nimbrel::failure::text()).find("it offers Digest"), std::string::npos)
            << nimbrel::failure::text();
    }
    {
        EXPECT_EQ(quietly([&] { return nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr, nullptr, with_proxy); }), 0);
        const std::string sentence = nimbrel::failure::text();
        EXPECT_NE(sentence.find("proxy.nimbrel.test:3128"), std::string::npos) << sentence;
        expect_no_secret(sentence, "a proxy not there");
    }
    {
        nimbrel::testing::set_stall_window_ms(300);
        Script slow;
        slow.segments.push_back(Segment{http_header("Content-Length: 5000\r\n") + std::string(100, 'x'), 0});
        slow.ending = Ending::stall;
        ScriptedPeer files(env::kFilesAddress, slow);
        EXPECT_EQ(quietly([&] { return nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr); }), -3);
        EXPECT_NE(std::string(nimbrel::failure::text())
                      .find("fewer than 1024 bytes came from files.nimbrel.test in 300 ms, after 100 bytes of 5.0 KB"),
                  std::string::npos)
            << nimbrel::failure::text();
    }
}

// The queries: a service that cannot be reached is said, an "up to date"
// is not a failure, and the token secret is never in the words.
TEST_F(FailureText, TheQueriesSayWhyTheyHaveNoAnswer) {
    {
        // Nobody listens at the service's address.
        char* answer = exports_.latest("10", "134");
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer, "-101");
        lib::release(answer);
        const std::string sentence = said();
        EXPECT_NE(sentence.find(env::kServiceHost), std::string::npos) << sentence;
        expect_no_secret(sentence, "no service");
        EXPECT_EQ(exports_.check("10", "134", "1.0"), nullptr);
        EXPECT_NE(said().find(env::kServiceHost), std::string::npos) << said();
    }
    {
        ScriptedPeer service(env::kServiceAddress, peer::http_reply("2.0~http://files.nimbrel.test/app.exe"));
        EXPECT_EQ(exports_.check("10", "134", "2.0"), nullptr);
        EXPECT_EQ(said(), "") << "up to date is no failure";
        char* address = exports_.check("10", "134", "1.0");
        ASSERT_NE(address, nullptr);
        lib::release(address);
        EXPECT_EQ(said(), "");
    }
    {
        // A reply over the query's limit.
        ScriptedPeer service(env::kServiceAddress, peer::http_reply(std::string(20000, '9')));
        char* answer = exports_.latest("10", "134");
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer, "-101");
        lib::release(answer);
        EXPECT_NE(said().find("longer than 10240 bytes"), std::string::npos) << said();
    }
}

// Each thread has its own text: two threads failing differently at once
// each read their own, and keep it while the other calls on.
TEST_F(FailureText, EachThreadReadsItsOwn) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(answer_of("404 Not Found")));
    Meeting both;
    std::string first_said, first_later, second_said, second_later;
    auto run = [&](const std::string& url, const std::string& path, std::string& now, std::string& later) {
        both.arrive_and_wait();
        exports_.download(url.c_str(), path.c_str(), nullptr);
        now = said();
        both.arrive_and_wait();  // the other thread has made its call too
        later = said();
    };
    std::unique_ptr<StdoutCapture> capture(new StdoutCapture);
    std::thread first(run, kUrl, folder_ + "a.bin", std::ref(first_said), std::ref(first_later));
    std::thread second(run, std::string("http://refused.nimbrel.test/b.bin"), folder_ + "b.bin", std::ref(second_said),
                       std::ref(second_later));
    first.join();
    second.join();
    capture.reset();
    EXPECT_NE(first_said.find("404 Not Found"), std::string::npos) << first_said;
    EXPECT_NE(second_said.find("refused.nimbrel.test"), std::string::npos) << second_said;
    EXPECT_EQ(first_later, first_said);
    EXPECT_EQ(second_later, second_said);
}

TEST_F(FailureText, EveryResultHasItsMeaning) {
    std::set<std::string> meanings;
    for (int result : {1, 0, -1, -2, -3, -4, -5, -6, -7, -100, -101, -103}) {
        const char* meaning = exports_.result_text(result);
        ASSERT_NE(meaning, nullptr);
        EXPECT_NE(std::string(meaning), exports_.result_text(12345)) << result;
        meanings.insert(meaning);
    }
    EXPECT_EQ(meanings.size(), 12u) << "two results share a meaning";
    EXPECT_NE(std::string(exports_.result_text(-5)).find("signature"), std::string::npos);
    EXPECT_NE(std::string(exports_.result_text(-6)).find("not newer"), std::string::npos);
}

}  // namespace
