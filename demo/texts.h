// The demo's texts, code page 936 bytes (texts.cpp is compiled with that charset).
#pragma once

namespace texts {

extern const char kLibraryFileName[];
extern const char kButton3Caption[];       // version update check
extern const char kButton4Caption[];       // download file
extern const char kLibraryNotFound[];      // nimbrel.dll was not found
extern const char kCheckUpdateNotFound[];  // function check_update was not found
extern const char kDownloadNotFound[];     // function download_file was not found
extern const char kUpdateNeeded[];         // update needed, newest version:
extern const char kDownloadAddress[];      // download address:
extern const char kNoUpdate[];             // no update needed, this is the newest
extern const char kDownloadSucceeded[];
extern const char kDownloadFailed[];

}  // namespace texts
