// The export boundary: plain C functions, nothing thrown across.
#include "nimbrel.h"

#include <string>

#include "download.h"
#include "failure.h"
#include "latest_version.h"
#include "returned_text.h"
#include "update_check.h"

extern "C" {

// begin clears this thread's sentence and reason, so nimbrel_last_failure reports only this call.
// Any exception is caught here, because none may cross the C boundary: it becomes the kInternal
// sentence and a null return.
NIMBREL_API char* NIMBREL_CALL get_latest_version(const char* uid, const char* soft_id) {
    nimbrel::failure::begin();
    try {
        const std::string answer = nimbrel::query_latest_version(uid, soft_id);
        return nimbrel::make_returned_text(answer.data(), answer.size());
    } catch (...) {
        nimbrel::failure::say(nimbrel::failure::kInternal);
        return nullptr;
    }
}

// A null return has two causes, check_for_update returning false or a throw. The address is handed
// out only when check_for_update returns true.
NIMBREL_API char* NIMBREL_CALL check_update(const char* uid, const char* soft_id, const char* current_version) {
    nimbrel::failure::begin();
    try {
        std::string address;
        if (!nimbrel::check_for_update(uid, soft_id, current_version, address)) return nullptr;
        return nimbrel::make_returned_text(address.data(), address.size());
    } catch (...) {
        nimbrel::failure::say(nimbrel::failure::kInternal);
        return nullptr;
    }
}

// A throw returns NIMBREL_DOWNLOAD_NOT_SENT, the same code as an unusable address. Only the
// kInternal sentence from nimbrel_last_failure tells the two apart.
NIMBREL_API int32_t NIMBREL_CALL download_file(const char* url, const char* save_path,
                                               nimbrel_progress_callback progress) {
    nimbrel::failure::begin();
    try {
        return nimbrel::download_to_file(url, save_path, progress);
    } catch (...) {
        nimbrel::failure::say(nimbrel::failure::kInternal);
        return NIMBREL_DOWNLOAD_NOT_SENT;
    }
}

// Same path as download_file, with the expected SHA-256 passed as download_to_file's fourth
// argument.
NIMBREL_API int32_t NIMBREL_CALL download_file_verified(const char* url, const char* save_path,
                                                        const char* sha256_hex,
                                                        nimbrel_progress_callback progress) {
    nimbrel::failure::begin();
    try {
        return nimbrel::download_to_file(url, save_path, progress, sha256_hex);
    } catch (...) {
        nimbrel::failure::say(nimbrel::failure::kInternal);
        return NIMBREL_DOWNLOAD_NOT_SENT;
    }
}

// Same catch-all as the other downloads: a throw reports kInternal and NIMBREL_DOWNLOAD_NOT_SENT.
NIMBREL_API int32_t NIMBREL_CALL download_file_signed(const char* url, const char* save_path,
                                                      const char* public_key,
                                                      nimbrel_progress_callback progress) {
    nimbrel::failure::begin();
    try {
        return nimbrel::download_signed_to_file(url, save_path, public_key, progress);
    } catch (...) {
        nimbrel::failure::say(nimbrel::failure::kInternal);
        return NIMBREL_DOWNLOAD_NOT_SENT;
    }
}

// The callback and its context go through together, so download_release can hand context back with
// each progress report.
NIMBREL_API int32_t NIMBREL_CALL download_update(const char* url, const char* save_path, const char* public_keys,
                                                 const char* current_version, nimbrel_update_progress progress,
                                                 void* context) {
    nimbrel::failure::begin();
    try {
        return nimbrel::download_release(url, save_path, public_keys, current_version, progress, context);
    } catch (...) {
        nimbrel::failure::say(nimbrel::failure::kInternal);
        return NIMBREL_DOWNLOAD_NOT_SENT;
    }
}

// No begin here, so reading the account does not erase it: the sentence is still the one from this
// thread's previous call.
NIMBREL_API const char* NIMBREL_CALL nimbrel_last_failure(void) { return nimbrel::failure::text(); }

// Also skips begin, so asking what a code means leaves the thread's sentence in place.
NIMBREL_API const char* NIMBREL_CALL nimbrel_result_text(int32_t result) { return nimbrel::failure::result_text(result); }

}  // extern "C"
