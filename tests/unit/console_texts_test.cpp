// The library's console texts are code page 936 at run time: each against
// its readable text converted here, by the C library, from UTF-8.
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

#include "console_texts.h"

namespace {

// Converts through iconv's "GBK" table, which stands in for code page 936 here. Each character the
// cases use is one UTF-8 byte for ASCII or three for Chinese, and becomes one or two bytes, so
// twice the input plus one is always room enough. For "连": 3 bytes in, a 7-byte buffer, 5 bytes
// left over, trimmed to 2 at the end.
std::string to_code_page_936(const std::string& utf8) {
    iconv_t converter = iconv_open("GBK", "UTF-8");
    // A failed open or conversion is only recorded as a test failure. The function still runs to
    // the end and returns whatever was written.
    EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
    std::string in = utf8;
    std::string out(in.size() * 2 + 1, '\0');
    char* from = &in[0];
    char* to = &out[0];
    std::size_t from_left = in.size();
    std::size_t to_left = out.size();
    EXPECT_NE(iconv(converter, &from, &from_left, &to, &to_left), static_cast<std::size_t>(-1)) << utf8;
    iconv_close(converter);
    // to_left counts the unused tail of the buffer. Cutting it off leaves exactly the converted
    // bytes, with no trailing zeros to spoil the comparison.
    out.resize(out.size() - to_left);
    return out;
}

TEST(ConsoleTexts, AreCodePage936) {
    struct Case {
        const char* text;
        const char* utf8;
    } cases[] = {
        {nimbrel::texts::kPortLine, "port %d"},
        {nimbrel::texts::kStartupFailed, "初始化失败!!!"},
        {nimbrel::texts::kResolveFailed, "通过主机名获取地址失败!!!"},
        {nimbrel::texts::kSocketFailed, "设置socket错误!!!"},
        {nimbrel::texts::kConnectFailed, "连接失败!!!"},
        {nimbrel::texts::kSendFailed, "发送失败!!! error = %d\n"},
        {nimbrel::texts::kFileWriteFailed, "写入文件失败!!!"},
        {nimbrel::texts::kDownloadIncomplete, "下载未完成!!!"},
        {nimbrel::texts::kAddressInvalid, "地址无效!!!"},
        {nimbrel::texts::kFileNameInvalid, "文件名无效!!!"},
        {nimbrel::texts::kCertificateInvalid, "证书无效!!!"},
        {nimbrel::texts::kDigestInvalid, "校验值无效!!!"},
        {nimbrel::texts::kDigestMismatch, "校验失败!!!"},
        {nimbrel::texts::kKeyInvalid, "公钥无效!!!"},
        {nimbrel::texts::kSignatureInvalid, "签名验证失败!!!"},
        {nimbrel::texts::kNotNewer, "版本不是更新的!!!"},
        {nimbrel::texts::kCancelled, "下载已取消!!!"},
    };
    // Compared as whole strings, so a text with an extra or missing byte fails too, not only one
    // with wrong bytes.
    for (const Case& c : cases) EXPECT_EQ(std::string(c.text), to_code_page_936(c.utf8)) << c.utf8;
    // One byte pair spelled out, as a check on the converter itself.
    EXPECT_EQ(to_code_page_936("连"), "\xc1\xac");
}

}  // namespace
