// SHA-256 against the NIST example vectors and references made with Python's
// hashlib at the lengths where the final block changes shape, fed whole and
// in uneven pieces; the digest text check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/sha256.h"
#include "crypto/sha256_compress.h"

namespace {

// Each table runs through both forms of the compression: the processor's
// (where it has the SHA instructions) and the portable one.
class Sha256 : public ::testing::TestWithParam<bool> {
protected:
    // A false parameter asks for the processor form, and the test is skipped where the SHA
    // instructions are missing; a true parameter forces the portable form.
    void SetUp() override {
        if (!GetParam() && nimbrel::sha256_processor_compress() == nullptr) {
            GTEST_SKIP() << "this processor has no SHA instructions";
        }
        nimbrel::testing::use_portable_sha256(GetParam());
    }
    // Restores the default choice, so tests outside this suite and the next parameter start with
    // the processor form wherever there is one.
    void TearDown() override { nimbrel::testing::use_portable_sha256(false); }
};

// Runs each TEST_P once per form, with the instances named by the lambda below rather than by the
// parameter values.
INSTANTIATE_TEST_SUITE_P(Forms, Sha256, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& form) {
                             return form.param ? "Portable" : "ProcessorInstructions";
                         });

TEST(Sha256Form, TheProcessorsInstructionsAreUsedWhereItHasThem) {
    const bool has = nimbrel::sha256_processor_compress() != nullptr;
    // The active compression is the portable one exactly when the processor form is absent.
    EXPECT_EQ(nimbrel::sha256_compress() != nimbrel::sha256_portable_compress, has);
#if defined(__x86_64__)
    // What /proc/cpuinfo says of this processor agrees with cpuid.
    std::FILE* info = std::fopen("/proc/cpuinfo", "r");
    ASSERT_NE(info, nullptr);
    char line[4096];
    bool listed = false;
    // Each processor has its own flags line, and the flag counts as listed if any of them has
    // sha_ni right after a blank, that is, at the start of a flag name.
    while (std::fgets(line, sizeof line, info) != nullptr) {
        if (std::string(line).compare(0, 5, "flags") == 0) listed = listed || std::string(line).find(" sha_ni") != std::string::npos;
    }
    std::fclose(info);
    EXPECT_EQ(has, listed);
#endif
}

// Bytes (i * 31 + 7) % 251, the message the hashlib references were made from.
std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    // Byte i is (i*31+7) mod 251, giving 7, 38, 69 and so on. The pattern repeats only every 251
    // bytes, out of step with the 64-byte blocks.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    return bytes;
}

std::string in_pieces(const std::string& message) {
    nimbrel::Sha256Context context;
    nimbrel::sha256_init(context);
    // The sizes include an empty update and pieces that end just before, on and just past a
    // 64-byte block; they repeat in a cycle until the message is used up.
    const std::size_t sizes[] = {1, 0, 63, 2, 64, 65, 7, 128, 3};
    std::size_t at = 0;
    for (std::size_t i = 0; at < message.size(); ++i) {
        std::size_t piece = sizes[i % (sizeof sizes / sizeof sizes[0])];
        // The last piece is clipped to what remains. An empty message makes no update call at all,
        // so only init and final run.
        if (piece > message.size() - at) piece = message.size() - at;
        nimbrel::sha256_update(context, reinterpret_cast<const std::uint8_t*>(message.data() + at), piece);
        at += piece;
    }
    nimbrel::sha256_final(context);
    return nimbrel::sha256_digest_hex(context);
}

TEST_P(Sha256, NistExampleVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // Each vector is checked in one call and again in uneven pieces; the failure note shows
        // the first 20 characters.
        EXPECT_EQ(nimbrel::sha256_hex(c.message.data(), c.message.size()), c.digest) << c.message.substr(0, 20);
        EXPECT_EQ(in_pieces(c.message), c.digest) << c.message.substr(0, 20);
    }
}

// SHA-256 pads with one 0x80 byte and an 8-byte length. Up to 55 bytes, this fits in the final
// block (55+1+8 = 64); from 56 bytes it spills into another block. 119 and 120 are the same edge
// one block later.
TEST_P(Sha256, LengthsWhereTheFinalBlockChangesShape) {
    struct Case {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {55, "e40272620990d5f772101e014a0fe168d9ab13215739a04bdcb4b9cadc303c75"},
        {56, "5b3154594d65c2a11e797576e2b4ece47f48373d8acfc0ae2cc3b87ca7adaedc"},
        {63, "2caeed71c024d190f2f9633bdac2b8f283b1cb86dfe7709023ab70f11f747a1b"},
        {64, "3483dc12a3fea6618642162f88124ea56e797597a97483d5ba597a42d98aaf6b"},
        {65, "3a513663aae909c328f43e2d74265dc5ec35495c99dfde7b8f9dd37f297dfa40"},
        {119, "c06b1fcfb8d206bb4fe8e8cde10de7af236f619ff29c720de0083f7377491fd9"},
        {120, "f425d2567f5c636c99335e5e8bb04669475b3b8b6f7523bbabbd11115cef8550"},
        {1000, "008549d94fa71e7a0a483d84380d05a923a4b18e79ba1f8a8ddac923956d32ef"},
    };
    for (const Case& c : cases) {
        const std::string message = pattern(c.length);
        EXPECT_EQ(nimbrel::sha256_hex(message.data(), message.size()), c.digest) << c.length;
        EXPECT_EQ(in_pieces(message), c.digest) << c.length;
    }
}

TEST(Sha256, DigestTextIsSixtyFourHexDigitsOfEitherCase) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    nimbrel::Sha256Context context;
    nimbrel::sha256_init(context);
    nimbrel::sha256_update(context, reinterpret_cast<const std::uint8_t*>("abc"), 3);
    nimbrel::sha256_final(context);
    EXPECT_TRUE(nimbrel::sha256_matches(context, lower.c_str()));
    EXPECT_TRUE(nimbrel::sha256_matches(context, upper.c_str()));
    std::string other = lower;
    // The digest ends in d, so writing c there makes a well-formed text of a different value.
    other[63] = 'c';
    EXPECT_FALSE(nimbrel::sha256_matches(context, other.c_str()));
    // Empty, 63 digits, 65 digits, a leading blank, a non-hex g and a trailing newline each fail
    // sha256_text_valid, and so none of them ever matches.
    for (const std::string& bad : {std::string(), lower.substr(1), lower + "0", " " + lower.substr(1),
                                   lower.substr(0, 63) + "g", lower.substr(0, 63) + "\n"}) {
        EXPECT_FALSE(nimbrel::sha256_text_valid(bad.c_str())) << bad;
        EXPECT_FALSE(nimbrel::sha256_matches(context, bad.c_str())) << bad;
    }
}

}  // namespace
