// Compiled with -fexec-charset=GBK: every literal here is code page 936 at run time.
#include "texts.h"

namespace texts {

const char kLibraryFileName[] = "nimbrel.dll";
const char kButton3Caption[] = "版本更新检测";
const char kButton4Caption[] = "下载文件";
const char kLibraryNotFound[] = "nimbrel.dll没有找到";
const char kCheckUpdateNotFound[] = "check_update函数没有找到";
const char kDownloadNotFound[] = "download_file函数没有找到";
const char kUpdateNeeded[] = "需要更新，最新版本:";
const char kDownloadAddress[] = "下载地址:";
const char kNoUpdate[] = "无需更新是最新的";
const char kDownloadSucceeded[] = "下载成功";
const char kDownloadFailed[] = "下载失败";

}  // namespace texts
