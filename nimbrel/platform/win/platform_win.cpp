#include "platform/platform.h"

namespace nimbrel::platform {

std::string module_directory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&module_directory), &self)) {
        return std::string();
    }
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string text(path, length);
    std::string::size_type cut = text.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
}

SOCKET open_stream_socket() { return socket(AF_INET, SOCK_STREAM, 0); }

int send_once(SOCKET s, const char* bytes, int length) { return send(s, bytes, length, 0); }

bool set_receive_timeout(SOCKET s, unsigned milliseconds) {
    DWORD value = milliseconds;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

bool replace_file(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace nimbrel::platform
