// Compiled with -fexec-charset=GBK: every literal here is code page 936 at run time.
#include "console_texts.h"

namespace nimbrel::texts {

const char kPortLine[] = "port %d";
// Each array's size comes from its literal as encoded when compiled, so sizeof counts code page
// 936 bytes plus the terminator, not characters.
const char kStartupFailed[] = "初始化失败!!!";
const char kResolveFailed[] = "通过主机名获取地址失败!!!";
const char kSocketFailed[] = "设置socket错误!!!";
const char kConnectFailed[] = "连接失败!!!";
// Unlike the other texts, this one is a printf format that takes the error code as an int and ends
// in its own newline.
const char kSendFailed[] = "发送失败!!! error = %d\n";
const char kFileWriteFailed[] = "写入文件失败!!!";
const char kDownloadIncomplete[] = "下载未完成!!!";
const char kAddressInvalid[] = "地址无效!!!";
const char kFileNameInvalid[] = "文件名无效!!!";
const char kCertificateInvalid[] = "证书无效!!!";
const char kDigestInvalid[] = "校验值无效!!!";
const char kDigestMismatch[] = "校验失败!!!";
const char kKeyInvalid[] = "公钥无效!!!";
const char kSignatureInvalid[] = "签名验证失败!!!";
const char kNotNewer[] = "版本不是更新的!!!";
const char kCancelled[] = "下载已取消!!!";

}  // namespace nimbrel::texts
