// compare_versions, the update answer and check_update through the library.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "scripted_peer.h"
#include "shared_library.h"
#include "test_environment.h"
#include "update_check.h"

namespace {

using peer::ScriptedPeer;

// One compare_versions case: order is -1 when current is older than newest, 0 when they are equal
// and 1 when current is newer.
struct VersionPair {
    const char* current;
    const char* newest;
    int order;  // compare_versions(current, newest)
};

// CheckUpdate also uses this table and expects an offer exactly for the pairs ordered -1.
// Components are taken only while both texts still have a dot ahead, and what is left is read as a
// floating-point number. So 1 against 1.0.1 compares 1 with 1.0 and comes out equal.
const VersionPair kVersionPairs[] = {
    {"2.0.0", "2.0.1", -1},   {"2.0.0", "2.0.0", 0},  {"2.0.0", "1.9.9", 1},  {"1.9", "1.10", -1},
    {"1.10", "1.9", 1},       {"2.0", "10.0", -1},    {"1.2", "1.2.1", -1},   {"1.2.1", "1.2", 1},
    {"2.0", "2.0.1", -1},     {"1", "1.0.1", 0},      {"1.2", "1.2.0.1", 0},  {"2.0.0", "2.0.0.1", -1},
    {"1.2", "1.2.0", 0},      {"1.01", "1.1", 0},     {"V1.2", "V1.3", -1},   {"1.0-beta", "1.0", 0},
    {"1.a.3", "1.0.2", 1},    {"", "1.0", -1},        {"1.0", "", 1},         {"1..2", "1.2", -1},
    {".5", "1.5", -1},        {"1.", "1.2", -1},      {"1.", "1.0", 0},
};

TEST(CompareVersions, GivesTheDocumentedOrderForEveryPair) {
    for (const VersionPair& pair : kVersionPairs) {
        EXPECT_EQ(nimbrel::compare_versions(pair.current, pair.newest), pair.order)
            << '"' << pair.current << "\" against \"" << pair.newest << '"';
    }
}

TEST(CompareVersions, MoreCases) {
    const VersionPair cases[] = {
        {"1.2.10", "1.2.9", 1},          // same shape: last components as numbers
        {"1.2", "1.2.0.0", 0},
        {"nan", "1", 0},                  // a not-a-number rest compares equal
        {"1.nan", "1.5", 0},
        {"0x10", "15", 1},                // the decimal rule reads hexadecimal
        {"inf", "99999", 1},
        {"99999999999.1", "2147483647.2", -1},  // components clamp at 32 bits, so the rests decide
        {"-1.0", "0.0", -1},
        {" 1.2", "1.3", -1},
        {"1.+2", "1.2", 0},
    };
    for (const VersionPair& c : cases) {
        EXPECT_EQ(nimbrel::compare_versions(c.current, c.newest), c.order)
            << '"' << c.current << "\" against \"" << c.newest << '"';
    }
}

// The 200 sevens are read as 31 digits and clamp to 2147483647, which equals the other side's
// component, so the rests 3 and 4 decide.
TEST(CompareVersions, LongComponentsAreReadWithinTheirBuffer) {
    const std::string long_component(200, '7');
    const std::string current = "1." + long_component + ".3";
    // Only 31 digits are read, and a 31-digit number clamps to INT_MAX.
    EXPECT_EQ(nimbrel::compare_versions(current.c_str(), "1.2147483647.4"), -1);
    EXPECT_EQ(nimbrel::compare_versions(current.c_str(), "1.2147483646.4"), 1);
}

// Works like strtol in base 10 clamped to int. Leading white space and a sign are taken, and
// reading stops at the first non-digit, so 0x1f reads 0. Values past either end become INT_MAX or
// INT_MIN.
TEST(CompareVersions, ComponentValueFollowsTheIntegerRule) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"", 0},           {"12", 12},          {" \t\n\v\f\r7", 7},        {"+5", 5},
        {"-5", -5},        {"3x", 3},           {"x3", 0},                  {"0x1f", 0},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX},
        {"-2147483649", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbrel::component_value(c.text), c.value) << '"' << c.text << '"';
}

// A straightforward reading of the rules, to sweep random texts against.
int reference_compare(const std::string& a, const std::string& b) {
    // For example, 1..2 against 1.2: the components 1 and 1 are equal, then each side's dot at pa
    // is an empty component read as 0. At the next step 1.2 has no dot left, so the rests .2 and 2
    // give 0.2 < 2, that is, -1.
    std::size_t pa = 0, pb = 0;
    while (pa < a.size() && pb < b.size()) {
        std::size_t da = a.find('.', pa), db = b.find('.', pb);
        // Once either text has no further dot, the loop stops and the rests are compared whole.
        if (da == std::string::npos || db == std::string::npos) break;
        std::string ca, cb;
        if (da == pa) {
            ++pa;
        } else {
            // At most 31 characters of a component are read, the same limit that
            // LongComponentsAreReadWithinTheirBuffer relies on.
            ca = a.substr(pa, std::min<std::size_t>(da - pa, 31));
            pa = da;
        }
        if (db == pb) {
            ++pb;
        } else {
            cb = b.substr(pb, std::min<std::size_t>(db - pb, 31));
            pb = db;
        }
        long long va = std::strtoll(ca.c_str(), nullptr, 10), vb = std::strtoll(cb.c_str(), nullptr, 10);
        va = std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, va));
        vb = std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, vb));
        if (va != vb) return va < vb ? -1 : 1;
    }
    // strtod reads the rests, so nan compares equal to everything, inf beats any number and 0x10
    // reads as 16.
    double ra = std::strtod(a.c_str() + pa, nullptr), rb = std::strtod(b.c_str() + pb, nullptr);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

TEST(CompareVersions, AgreesWithAReferenceOnRandomTexts) {
    // A fixed seed makes every run sweep the same 20000 pairs.
    std::mt19937 random(20261216);
    // Dots are ten of the 27 characters, so the texts have many components, empty ones included;
    // sizeof alphabet - 1 leaves out the NUL.
    const char alphabet[] = "0123456789..........abxe+- ";
    for (int i = 0; i < 20000; ++i) {
        std::string texts[2];
        for (std::string& text : texts) {
            std::size_t length = random() % 40;
            // Heap copies of exact size, so ASan sees any read past the NUL.
            for (std::size_t k = 0; k < length; ++k) text += alphabet[random() % (sizeof alphabet - 1)];
        }
        std::vector<char> a(texts[0].begin(), texts[0].end()), b(texts[1].begin(), texts[1].end());
        a.push_back('\0');
        b.push_back('\0');
        // ASSERT stops at the first disagreement and shows both texts.
        ASSERT_EQ(nimbrel::compare_versions(a.data(), b.data()), reference_compare(texts[0], texts[1]))
            << '"' << texts[0] << "\" against \"" << texts[1] << '"';
    }
}

struct Decision {
    bool offered = false;
    std::string address;
    std::string trace;
};

// decide_update in a child, capturing its trace lines.
Decision decide(const std::string& answer, const char* current = "2.0.0") {
    Decision decision;
    // The child's exit status carries the decision and its captured output carries the trace
    // lines. The address cannot come back that way, so the parent calls decide_update again to
    // fill it.
    child::Outcome outcome = child::run([&] {
        std::string address;
        bool offered = nimbrel::decide_update(answer, current, address);
        std::fputs(address.c_str(), stderr);  // not needed by the parent; the result is in the status
        return offered ? 1 : 0;
    });
    decision.offered = outcome.status == 1;
    decision.trace = outcome.output;
    if (decision.offered) nimbrel::decide_update(answer, current, decision.address);
    return decision;
}

TEST(UpdateAnswer, WithoutTildeIsNoUpdateAndNoTrace) {
    // Answers without a tilde, including the service's negative codes and an empty answer, give no
    // offer and no trace.
    for (const char* answer : {"2.0.1", "2.0.1\r\n", "-100", "-101", "-103", ""}) {
        Decision decision = decide(answer);
        EXPECT_FALSE(decision.offered) << answer;
        EXPECT_EQ(decision.trace, "") << answer;
    }
}

TEST(UpdateAnswer, SplitsAtTheFirstTilde) {
    struct Case {
        std::string answer;
        bool offered;
        std::string address;
        std::string trace;
    } cases[] = {
        {"2.0.1~http://files/app.rar", true, "http://files/app.rar", "cur version:2.0.0\nnow version:2.0.1\n"},
        {"2.0.1~http://files/a~b.rar\r\n", true, "http://files/a~b.rar\r\n", "cur version:2.0.0\nnow version:2.0.1\n"},
        {"2.0.1~", true, "", "cur version:2.0.0\nnow version:2.0.1\n"},
        {"~http://files/app.rar", false, "", "cur version:2.0.0\nnow version:\n"},
        {"2.0.0~http://files/app.rar", false, "", "cur version:2.0.0\nnow version:2.0.0\n"},
        {"1.9.9~http://files/app.rar", false, "", "cur version:2.0.0\nnow version:1.9.9\n"},
    };
    // Only the first tilde splits. Later tildes and a trailing \r\n stay in the address, and an
    // empty address is still offered. An empty version counts as older than 2.0.0, so it is not
    // offered.
    for (const Case& c : cases) {
        Decision decision = decide(c.answer);
        EXPECT_EQ(decision.offered, c.offered) << c.answer;
        EXPECT_EQ(decision.address, c.address) << c.answer;
        EXPECT_EQ(decision.trace, c.trace) << c.answer;
    }
}

TEST(UpdateAnswer, NewestVersionOfThirtyOneCharactersIsComparedWhole) {
    // 31 characters; its last digit decides (0 against 0...01).
    const std::string newest = "2.0." + std::string(26, '0') + "1";
    ASSERT_EQ(newest.size(), 31u);
    // The trace shows all 31 characters, so nothing was cut.
    Decision decision = decide(newest + "~addr");
    EXPECT_TRUE(decision.offered);
    EXPECT_EQ(decision.trace, "cur version:2.0.0\nnow version:" + newest + "\n");
}

TEST(UpdateAnswer, LongerNewestVersionIsNotOffered) {
    // 33 characters; compared whole it would be newer.
    const std::string newest = "2.0." + std::string(28, '0') + "1";
    // Only the first 31 characters are kept. That drops the final 1 and leaves 2.0. with 27 zeros,
    // which equals 2.0.0, so no offer is made.
    Decision decision = decide(newest + "~addr");
    EXPECT_FALSE(decision.offered);
    EXPECT_EQ(decision.trace, "cur version:2.0.0\nnow version:" + newest.substr(0, 31) + "\n");
}

// check_update through the built library, against a scripted service.
class CheckUpdate : public ::testing::Test {
protected:
    // Every test here needs the library's check export; without it the test stops.
    void SetUp() override {
        exports_ = lib::load();
        ASSERT_NE(exports_.check, nullptr);
    }
    // The address offered, or "(null)"; trace lines into *trace when given.
    std::string check(const std::string& answer, const char* current, std::string* trace = nullptr) {
        // The scripted service answers this one request with answer and lives only for this call.
        ScriptedPeer service(env::kServiceAddress, peer::http_reply(answer));
        last_request_.clear();
        child::Outcome outcome = child::run([&] {
            char* address = exports_.check("10", "134", current);
            if (address == nullptr) return 0;
            // Compares against the text after the first tilde. When answer has none, find gives
            // npos and npos + 1 wraps to 0, so the whole answer is expected.
            bool expected = std::string(address) == answer.substr(answer.find('~') + 1);
            // The returned string is given back through the library's release.
            lib::release(address);
            return expected ? 1 : 2;
        });
        if (trace != nullptr) *trace = outcome.output;
        // The request is read after the child has finished, so it is the one the check sent.
        last_request_ = service.request();
        // Status 0 means null, 1 means the expected address and 2 means any other address.
        switch (outcome.status) {
            case 0: return "(null)";
            case 1: return answer.substr(answer.find('~') + 1);
            default: return "(wrong address)";
        }
    }
    lib::Exports exports_;
    std::string last_request_;
};

TEST_F(CheckUpdate, OffersTheAddressExactlyWhenTheCurrentVersionIsOlder) {
    const std::string address = "http://files.nimbrel.test/downes/app.rar";
    for (const VersionPair& pair : kVersionPairs) {
        // An address is offered only for the pairs where current is older.
        const std::string expected = pair.order == -1 ? address : "(null)";
        EXPECT_EQ(check(std::string(pair.newest) + "~" + address, pair.current), expected)
            << '"' << pair.current << "\" against \"" << pair.newest << '"';
    }
}

TEST_F(CheckUpdate, SendsTheUpdateQueryAndTraces) {
    std::string trace;
    EXPECT_EQ(check("2.0.1~http://x/y.rar\r\n", "2.0.0", &trace), "http://x/y.rar\r\n");
    EXPECT_EQ(trace, "cur version:2.0.0\nnow version:2.0.1\n");
    // The request target is compared up to the protocol version; the update kind carries no
    // only=1.
    EXPECT_EQ(last_request_.substr(0, last_request_.find(" HTTP/1.1\r\n")),
              "GET /index.php?m=api&a=getVersion&uid=10&soft_id=134"
              "&token=76d98c8801aef15a0d9c8e6f5f34975a");
}

TEST_F(CheckUpdate, FailedRequestIsNoUpdateAndNoTrace) {
    std::string trace = "unset";
    // No scripted service is started here, so the request fails: the check returns null and writes
    // no trace.
    child::Outcome outcome = child::run([&] { return exports_.check("10", "134", "2.0.0") == nullptr ? 0 : 1; });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
}

TEST_F(CheckUpdate, UnusableSettingsSendNothing) {
    // Whatever the settings lack, the update query is not sent (in clear text or at all).
    const char* const cases[][2] = {{"NIMBREL_SERVICE_TLS", "maybe"},
                                    {"NIMBREL_TOKEN_SECRET", "short"},
                                    {"NIMBREL_PROXY", "socks5://proxy.nimbrel.test:1080"}};
    ScriptedPeer service(env::kServiceAddress, peer::http_reply("2.0.1~http://x/y.rar"));
    for (const auto& c : cases) {
        // Each case loads its own copy of the library in a child after setting the variable. The
        // variable is therefore in place before the copy loads, and it never reaches the parent or
        // the next case.
        const std::string copy = lib::fresh_copy();
        child::Outcome outcome = child::run([&] {
            setenv(c[0], c[1], 1);
            lib::Exports fresh = lib::load(copy);
            // Status 2 tells a failed load apart from an offer.
            if (fresh.check == nullptr) return 2;
            return fresh.check("10", "134", "2.0.0") == nullptr ? 0 : 1;
        });
        EXPECT_EQ(outcome.status, 0) << c[0];
        EXPECT_EQ(outcome.output, "") << c[0];
    }
    // The one service saw no connection in any of the cases.
    EXPECT_EQ(service.connections(), 0);
}

}  // namespace
