// rand_s: msvcrt's interface to the system's random source.
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/platform.h"

#include <cstring>

#include "platform/win/wide_path.h"

namespace nimbrel::platform {

// Finds the directory of the module that contains this code, which is the DLL when built as one
// and the program otherwise, with its trailing separator kept: "C:\app\nimbrel.dll" gives
// "C:\app\". Any failure gives an empty string.
std::string module_directory() {
    // Looked up by this function's own address; the unchanged reference count means no FreeLibrary
    // is owed.
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&module_directory), &self)) {
        return std::string();
    }
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    // A length of MAX_PATH or more means the name was cut short, so it is treated like a failure
    // rather than returned truncated.
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string text(path, length);
    std::string::size_type cut = text.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
}

// A single send with no retry, so fewer than length bytes may go out. The result is send's own:
// the count sent, or SOCKET_ERROR.
int send_once(SOCKET s, const char* bytes, int length) { return send(s, bytes, length, 0); }

// Winsock's blocking calls are not interrupted by anything a host program
// can send. Connects run non-blocking so that their waits have an end.
SOCKET begin_connect(const sockaddr* address, int length, ConnectBegun& begun) {
    // Starts as failed so that every early return reports failure without setting it again.
    begun = ConnectBegun::failed;
    const SOCKET s = socket(address->sa_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return s;
    u_long non_blocking = 1;
    // When the mode switch fails, the socket is still returned, not closed, with begun left as
    // failed.
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return s;
    if (connect(s, address, length) == 0) {
        begun = ConnectBegun::connected;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        begun = ConnectBegun::pending;
    }
    return s;
}

// Waits on up to kMaxPendingConnects sockets from begin_connect and returns the index of the
// first, in array order, whose connect ended, with connected saying how. A timeout, a select error
// or no socket marked all give -1. On failure the socket's own error is put back as the last
// Winsock error, so last_socket_failure and last_socket_error_text can describe it.
int wait_for_connects(const SOCKET* sockets, std::size_t count, unsigned timeout_ms, bool& connected) {
    // Any sockets past the cap are neither waited on nor reported.
    if (count > kMaxPendingConnects) count = kMaxPendingConnects;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (std::size_t i = 0; i < count; ++i) {
        FD_SET(sockets[i], &writable);
        FD_SET(sockets[i], &failed);
    }
    timeval wait{};
    // The milliseconds are split into seconds and microseconds. For example, 2500 gives 2 s and
    // 500000 µs.
    wait.tv_sec = static_cast<long>(timeout_ms / 1000);
    wait.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
    // Winsock ignores select's first argument. A failed non-blocking connect shows in the except
    // set (failed here) and a finished one in the write set.
    if (select(0, nullptr, &writable, &failed, &wait) <= 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        // For each index, failure is checked before success, so a socket in both sets counts as
        // failed.
        if (FD_ISSET(sockets[i], &failed)) {
            int error = 0;
            int size = sizeof error;
            if (getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
                error == 0) {
                error = WSAECONNREFUSED;
            }
            WSASetLastError(error);
            connected = false;
            return static_cast<int>(i);
        }
        if (FD_ISSET(sockets[i], &writable)) {
            connected = true;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Puts a connected socket back into blocking mode for the calls that come after the connect.
bool finish_connect(SOCKET s) {
    u_long blocking = 0;
    return ioctlsocket(s, FIONBIO, &blocking) == 0;
}

namespace {

// Turns a system or Winsock error code into its message. US English is tried first, then the
// system's default language search. Trailing line breaks, spaces and full stops are cut, so
// "Access is denied.\r\n" becomes "Access is denied". When no message exists it falls back to
// "error " and the number, such as "error 5".
std::string error_text(DWORD error) {
    char buffer[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer, nullptr);
    if (length == 0) {
        length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                                sizeof buffer, nullptr);
    }
    // FormatMessageA's result leaves out the terminating null, and it is 0 when both lookups fail,
    // which gives an empty text.
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(error) : text;
}

}  // namespace

std::string last_error_text() { return error_text(GetLastError()); }

std::string last_socket_error_text() { return error_text(static_cast<DWORD>(WSAGetLastError())); }

// Sorts the last Winsock error into three kinds: a timeout, a connection reset or aborted by
// either end, or anything else.
SocketFailure last_socket_failure() {
    switch (WSAGetLastError()) {
        case WSAETIMEDOUT:
            return SocketFailure::timed_out;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
            return SocketFailure::reset;
        default:
            // Winsock's blocking calls are not interrupted by anything a host program can send.
            return SocketFailure::other;
    }
}

// Returns how many bytes of a path text make its first character, so a caller can step through it
// one character at a time. It is 0 only for an empty input.
std::size_t character_length(const char* text, std::size_t length, PathText path_text) {
    if (length == 0) return 0;
    if (path_text == PathText::utf8) {
        const std::size_t sequence = utf8_sequence_length(text, length);
        // A byte that starts no valid UTF-8 sequence counts as one character, so a caller stepping
        // through the text always moves forward.
        return sequence == 0 ? 1 : sequence;
    }
    // The ANSI file functions read a lead byte and its trail byte as one character.
    return length > 1 && IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[0])) ? 2 : 1;
}

// On Windows, SO_RCVTIMEO takes a DWORD of milliseconds, and 0 means receives wait without limit.
bool set_receive_timeout(SOCKET s, unsigned milliseconds) {
    DWORD value = milliseconds;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

// Converts a UTF-8 path to UTF-16. Because MB_ERR_INVALID_CHARS makes malformed UTF-8 fail the
// call, an empty result means either an empty path or an unconvertible one.
std::wstring wide_path(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    // With -1 as the length, the count includes the terminating null, so 1 is an empty path and 0
    // is a failed conversion.
    if (length <= 1) return std::wstring();
    std::wstring converted(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &converted[0], length);
    // Drops the terminating null that the conversion wrote into the string's own characters.
    converted.resize(static_cast<std::size_t>(length - 1));
    return converted;
}

// Tells whether a path can be handed to the file functions below. ANSI paths go through as they
// are. A UTF-8 path passes only when it is empty or converts to UTF-16.
bool path_readable(const char* path, PathText text) {
    if (text == PathText::ansi) return true;
    return path[0] == '\0' || !wide_path(path).empty();
}

// Creates the file only if nothing by that name exists yet. Others may read it while it is open
// but may not write or delete it. file is set only on success, and an existing name is told apart
// from every other failure.
NewFile create_new_file(const char* path, PathText text, FileHandle& file) {
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    HANDLE handle = text == PathText::utf8
                        ? CreateFileW(wide_path(path).c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)
                        : CreateFileA(path, access, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFile::exists : NewFile::failed;
    }
    file = handle;
    return NewFile::created;
}

// Writes all size bytes, looping over short writes. Pieces are capped at 1 GiB because WriteFile
// takes a DWORD count, so 3 GiB goes out as three calls or more.
bool write_file(FileHandle file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A write that reports 0 bytes is taken as a failure, because the loop would otherwise
        // never end.
        if (!WriteFile(file, bytes, piece, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// Truncates the file to zero length and leaves its position at the start, so the next write_file
// begins at byte 0.
bool empty_file(FileHandle file) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// Does nothing on Windows: sync_file alone puts the data on the disk.
void start_writeback(FileHandle, std::uint64_t, std::uint64_t) {}

bool sync_file(FileHandle file) { return FlushFileBuffers(file) != 0; }

bool close_file(FileHandle file) { return CloseHandle(file) != 0; }

// Moves from onto to, replacing any file already named to. The result is either durably moved or
// not moved.
Replaced replace_file(const char* from, const char* to, PathText text) {
    // Write-through: the move is on the disk when the call returns.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const BOOL moved = text == PathText::utf8 ? MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), flags)
                                              : MoveFileExA(from, to, flags);
    return moved ? Replaced::durably : Replaced::not_moved;
}

bool remove_file(const char* path, PathText text) {
    return (text == PathText::utf8 ? DeleteFileW(wide_path(path).c_str()) : DeleteFileA(path)) != 0;
}

// Makes 16 lowercase hex digits from two 32-bit words. For example, the words 0x1 and 0xabc give
// "0000000100000abc".
std::string random_suffix() {
    unsigned int words[2] = {};
    for (unsigned int& word : words) {
        if (rand_s(&word) != 0) {
            // No random source: the time still differs between attempts, and
            // the exclusive create catches a name already taken.
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            word = static_cast<unsigned int>(now.QuadPart) ^ GetCurrentProcessId() ^ (GetCurrentThreadId() << 16);
        }
    }
    // Holds 16 digits and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", words[0], words[1]);
    return text;
}

// Opens the path as ANSI and appends the whole file to content, which is not cleared first.
// Missing files, including a missing directory on the path, are told apart from files that can't
// be opened or read.
FileRead read_regular_file(const char* path, std::string& content) {
    // Backup semantics lets a directory be opened, so it is reported as not_regular rather than as
    // unreadable. Sharing write access lets the file be read while another program holds it open
    // for writing.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileRead::missing
                                                                               : FileRead::unreadable;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // Pipes, character devices and directories are all refused as not_regular.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        return FileRead::not_regular;
    }
    char buffer[4096];
    DWORD n = 0;
    BOOL ok;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0) content.append(buffer, n);
    CloseHandle(file);
    return ok ? FileRead::read : FileRead::unreadable;
}

// The process's own environment, as SetEnvironmentVariableA leaves it; the C
// runtime's copy is taken once at its start and misses later changes.
bool environment_variable(const char* name, std::string& value) {
    char small[256];
    // Cleared first so that a return of 0 can be read as either set-and-empty or not found.
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value.clear();  // set, and empty
        return true;
    }
    // When the value fits, the returned length leaves out the null. When it doesn't, the returned
    // length is the size needed including the null, which is always at least sizeof small.
    if (length < sizeof small) {
        value.assign(small, length);
        return true;
    }
    // Example: a 300-character value first returns 301, so large gets 301 bytes, and the second
    // call returns 300, which is kept. A second result that doesn't fit, because the value grew in
    // between, gives false.
    std::string large(length, '\0');
    length = GetEnvironmentVariableA(name, &large[0], length);
    if (length == 0 || length >= large.size()) return false;
    large.resize(length);
    value = large;
    return true;
}

namespace {

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, as winhttp.dll fills it.
struct IeProxyConfig {
    BOOL auto_detect;
    LPWSTR auto_config_url;
    LPWSTR proxy;
    LPWSTR proxy_bypass;
};
using GetIeProxyConfig = BOOL(WINAPI*)(IeProxyConfig*);

// WINHTTP_AUTOPROXY_OPTIONS and WINHTTP_PROXY_INFO.
struct AutoProxyOptions {
    DWORD flags;
    DWORD auto_detect_flags;
    LPCWSTR auto_config_url;
    LPVOID reserved;
    DWORD reserved_too;
    BOOL auto_logon_if_challenged;
};
// Laid out like WINHTTP_PROXY_INFO.
struct ProxyInfo {
    DWORD access_type;
    LPWSTR proxy;
    LPWSTR proxy_bypass;
};
constexpr DWORD kAutoDetect = 0x1, kConfigUrl = 0x2;          // WINHTTP_AUTOPROXY_*
constexpr DWORD kDetectByDhcp = 0x1, kDetectByDnsName = 0x2;  // WINHTTP_AUTO_DETECT_TYPE_*
constexpr DWORD kNoProxy = 1, kNamedProxy = 3;                // WINHTTP_ACCESS_TYPE_*
constexpr DWORD kAutoDetectionFailed = 12180;                 // ERROR_WINHTTP_AUTODETECTION_FAILED

// The WinHTTP functions used: winhttp.dll is loaded at the first use, and
// stays for the process's life, so that the DLL's import table stays as it is.
struct WinHttp {
    GetIeProxyConfig get_ie_proxy_config = nullptr;
    void*(WINAPI* open)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) = nullptr;
    BOOL(WINAPI* get_proxy_for_url)(void*, LPCWSTR, AutoProxyOptions*, ProxyInfo*) = nullptr;
    BOOL(WINAPI* close_handle)(void*) = nullptr;
};

// Loads and binds the four functions once, on the first call, under C++'s one-time initialisation
// of statics. When winhttp.dll can't be loaded, every pointer stays null. Each binding stands
// alone, so some pointers may be set while others are null, and callers check the ones they use.
const WinHttp& winhttp() {
    static const WinHttp api = [] {
        WinHttp loaded;
        HMODULE module = LoadLibraryA("winhttp.dll");
        if (module == nullptr) return loaded;
        platform::bind_function(module, "WinHttpGetIEProxyConfigForCurrentUser", loaded.get_ie_proxy_config);
        platform::bind_function(module, "WinHttpOpen", loaded.open);
        platform::bind_function(module, "WinHttpGetProxyForUrl", loaded.get_proxy_for_url);
        platform::bind_function(module, "WinHttpCloseHandle", loaded.close_handle);
        return loaded;
    }();
    return api;
}

GetIeProxyConfig ie_proxy_config_function() { return winhttp().get_ie_proxy_config; }

// Converts text in the ANSI code page to UTF-16. An empty text and a failed conversion both give
// an empty string.
std::wstring wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::wstring converted(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &converted[0], length);
    converted.resize(static_cast<std::size_t>(length - 1));
    return converted;
}

// A text WinHTTP gave, in the ANSI code page, and released as it asks.
std::string take_text(LPWSTR text) {
    // A null text gives an empty string with nothing to free.
    if (text == nullptr) return std::string();
    std::string narrow;
    const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length > 1) {
        narrow.resize(static_cast<std::size_t>(length));
        WideCharToMultiByte(CP_ACP, 0, text, -1, &narrow[0], length, nullptr, nullptr);
        narrow.resize(static_cast<std::size_t>(length - 1));
    }
    // Freed even when the conversion fails, as WinHTTP requires of the strings it hands out.
    GlobalFree(text);
    return narrow;
}

}  // namespace

// The proxy is always read from the user's own settings on Windows.
SystemProxySource system_proxy_source() { return SystemProxySource::user_settings; }

// Read at each call as WinHTTP programs read them, so a change takes effect
// without a restart.
bool read_user_proxy_settings(UserProxySettings& user) {
    const GetIeProxyConfig get_config = ie_proxy_config_function();
    IeProxyConfig config = {};
    if (get_config == nullptr || !get_config(&config)) return false;
    // automatic holds when either auto-detection is on or a script address is set.
    user.automatic = config.auto_detect || config.auto_config_url != nullptr;
    user.auto_detect = config.auto_detect != FALSE;
    // Every string is taken with take_text, which frees it, so none of the structure's strings
    // outlives this call.
    user.auto_config_url = take_text(config.auto_config_url);
    user.proxy = take_text(config.proxy);
    user.bypass = take_text(config.proxy_bypass);
    return true;
}

// Asks WinHTTP which proxy to use for url, based on the user's auto-detection and script settings.
// On an answer, list holds either WinHTTP's proxy list or "DIRECT". Failed means WinHTTP or its
// answer couldn't be used, and none_found means auto-detection alone found no script.
ScriptAnswer proxy_for_url(const std::string& url, const UserProxySettings& user, std::string& list) {
    const WinHttp& api = winhttp();
    if (api.open == nullptr || api.get_proxy_for_url == nullptr || api.close_handle == nullptr) {
        return ScriptAnswer::failed;
    }
    // The session itself uses no proxy, so fetching the script doesn't depend on the proxy that is
    // being looked up.
    void* session = api.open(L"nimbrel", kNoProxy, nullptr, nullptr, 0);
    if (session == nullptr) return ScriptAnswer::failed;
    const std::wstring script = wide(user.auto_config_url);
    AutoProxyOptions options{};
    if (user.auto_detect) {
        options.flags |= kAutoDetect;
        // Detection is asked for both by DHCP and by DNS name.
        options.auto_detect_flags = kDetectByDhcp | kDetectByDnsName;
    }
    if (!script.empty()) {
        options.flags |= kConfigUrl;
        options.auto_config_url = script.c_str();
    }
    ProxyInfo answer{};
    const std::wstring address = wide(url);
    const bool answered = options.flags != 0 && api.get_proxy_for_url(session, address.c_str(), &options, &answer);
    // The error is captured before the session is closed, so that closing it can't overwrite it.
    const DWORD error = answered ? 0 : GetLastError();
    api.close_handle(session);
    // Auto-detection that finds no script, where no script's address is named: there is none.
    if (!answered) return error == kAutoDetectionFailed && script.empty() ? ScriptAnswer::none_found : ScriptAnswer::failed;
    const std::string proxies = take_text(answer.proxy);
    // The bypass list is released and not used.
    take_text(answer.proxy_bypass);
    if (answer.access_type == kNamedProxy && !proxies.empty()) {
        list = proxies;
    } else if (answer.access_type == kNoProxy) {
        list = "DIRECT";
    } else {
        return ScriptAnswer::failed;
    }
    return ScriptAnswer::answered;
}

}  // namespace nimbrel::platform
