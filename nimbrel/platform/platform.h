// The Windows names the library is written against. On Windows they are the
// real Winsock and COM ones; elsewhere posix/ supplies the few that are used.
#pragma once

#ifdef _WIN32
#include "win/platform_win.h"
#else
#include <dlfcn.h>

#include "posix/platform_posix.h"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace nimbrel::platform {

// Folder of the module that holds this code, ending in a separator; empty
// when it cannot be found.
std::string module_directory();

// One send of length bytes, no retry but for a signal's interruption. Never
// raises a signal for a peer that has gone away: that is an ordinary
// SOCKET_ERROR.
int send_once(SOCKET s, const char* bytes, int length);

// A stream socket of address's family, protocol 0, made non-blocking and its
// connect to address begun: how that went in begun. INVALID_SOCKET when no
// socket could be made.
enum class ConnectBegun { pending, connected, failed };
SOCKET begin_connect(const sockaddr* address, int length, ConnectBegun& begun);

// The most connects wait_for_connects waits for at once (Winsock's select takes 64).
constexpr std::size_t kMaxPendingConnects = 64;

// Waits up to timeout_ms for one of count pending connects to end (a signal
// that interrupts the wait resumes it for what is left): the index of one
// that ended, connected saying whether it connected; -1 when none did in time.
int wait_for_connects(const SOCKET* sockets, std::size_t count, unsigned timeout_ms, bool& connected);

// A socket whose connect has ended, back in blocking mode.
bool finish_connect(SOCKET s);

// Why the last file call on this thread failed, in the system's words ("No
// space left on device", "Access is denied"), without a final stop.
std::string last_error_text();

// The same for the last socket call.
std::string last_socket_error_text();

// Why the last socket call on this thread failed.
enum class SocketFailure {
    interrupted,  // a signal interrupted it
    timed_out,    // the receive time-out ran out
    reset,        // the peer reset the connection, or it was aborted
    other,
};
SocketFailure last_socket_failure();

// Makes every later recv on s give up with an error after this long without
// a byte arriving.
bool set_receive_timeout(SOCKET s, unsigned milliseconds);

// How a path's bytes are read: in the process's ANSI code page (the
// exports' rule), or as UTF-8 (download_update's). On Windows a UTF-8 path
// is opened through the wide file functions; elsewhere a path is bytes.
enum class PathText { ansi, utf8 };

// Whether path is a text of its kind: on Windows an ANSI path must convert,
// and everywhere a UTF-8 one must be well-formed UTF-8.
bool path_readable(const char* path, PathText text);

enum class NewFile { created, exists, failed };

// Creates path as a new, empty file open for reading and writing, never through an
// existing name (a file, a link or anything else there gives exists). file
// is set only when created.
NewFile create_new_file(const char* path, PathText text, FileHandle& file);

// Writes all size bytes at the file's position; false when it could not.
bool write_file(FileHandle file, const char* bytes, std::size_t size);

// Empties the file and puts its position back at its start.
bool empty_file(FileHandle file);

// Asks the system to start writing the given range of the file to the disk,
// without waiting for it: the final sync then has little left to wait for.
// Where the system has no such call, nothing.
void start_writeback(FileHandle file, std::uint64_t offset, std::uint64_t length);

// The file's data on the disk: fdatasync, FlushFileBuffers on Windows.
bool sync_file(FileHandle file);

bool close_file(FileHandle file);

// Moves from over to, replacing to when it exists, in a way that survives a
// power cut once it has returned: MOVEFILE_WRITE_THROUGH on Windows, the
// folder synced after the rename elsewhere. not_moved leaves to as it was;
// not_synced has moved the file but could not sync the folder (to is then
// the moved file, and after a power cut one of the two whole files).
enum class Replaced { durably, not_moved, not_synced };
Replaced replace_file(const char* from, const char* to, PathText text);

// Removes the file at path; false when it could not.
bool remove_file(const char* path, PathText text);

// The length in bytes of the character that starts at text (at most
// length): for an ANSI path on Windows, 2 for a lead byte and its trail
// byte in the process's ANSI code page (where such a trail byte may be any
// of "\\|" and others); for a UTF-8 path, its sequence's length; 1 elsewhere,
// where names are bytes.
std::size_t character_length(const char* text, std::size_t length, PathText path_text = PathText::ansi);

// The length of the UTF-8 sequence that starts at text (at most length);
// 0 where it is not well formed (a stray continuation byte, an overlong or
// surrogate form, a code point past U+10FFFF, a sequence cut short).
inline std::size_t utf8_sequence_length(const char* text, std::size_t length) {
    if (length == 0) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    std::size_t size;
    unsigned code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (length < size) return 0;
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3fu);
    }
    const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return overlong || surrogate || code > 0x10ffff ? 0 : size;
}

// Sixteen lowercase hexadecimal digits from the system's random source.
std::string random_suffix();

enum class FileRead { read, missing, not_regular, unreadable };

// The whole content of path when it names a regular file. Nothing else is
// opened in a way that could wait (a FIFO, a device).
FileRead read_regular_file(const char* path, std::string& content);

// The value of an environment variable of the process, and whether it is set.
bool environment_variable(const char* name, std::string& value);

// The user's proxy settings, as WinHttpGetIEProxyConfigForCurrentUser gives them.
struct UserProxySettings {
    bool automatic = false;  // auto-detection or a configuration script is asked for
    std::string proxy;       // "host:port" for every scheme, or "http=host:port;https=host:port"
    std::string bypass;      // "*.corp.example;<local>": hosts reached directly
    bool auto_detect = false;            // find the script through WPAD (DHCP, DNS)
    std::string auto_config_url = {};    // the script's address
};

// Where this platform's programs take the system's proxy from: the user's
// settings on Windows, the environment's variables elsewhere.
enum class SystemProxySource { environment, user_settings };
SystemProxySource system_proxy_source();

// The user's proxy settings, read anew at each call; false where there are
// none (no winhttp, a user without settings, a platform without them).
bool read_user_proxy_settings(UserProxySettings& user);

// What the user's configuration script (found by auto-detection, or at its
// address) answers for url, run by WinHTTP (WinHttpGetProxyForUrl, on a
// session of its own): its list of proxies ("host:port;host:port"), or
// "DIRECT". none_found where auto-detection found no script (and no
// address is named); failed where the script could not be fetched or run,
// and on platforms without such scripts.
enum class ScriptAnswer { answered, none_found, failed };
ScriptAnswer proxy_for_url(const std::string& url, const UserProxySettings& user, std::string& list);

// One side of an exchange of security tokens for a proxy sign-in, with the
// logged-on user's own credentials: no password is given or stored.
enum class SecurityPackage {
    negotiate,  // SPNEGO: Kerberos (or, on Windows, NTLM inside it)
    ntlm,
};
class SecurityExchange {
public:
    enum class Step {
        more,    // send the token; the peer answers with one of its own
        done,    // send the token (if any); nothing more is needed
        failed,  // no token: the exchange cannot go on
    };
    virtual ~SecurityExchange() = default;
    // Takes the peer's token (empty at the start) and gives the next one.
    virtual Step step(const std::string& input, std::string& output) = 0;
};
// An exchange with the service of host ("HTTP@host", "HTTP/host" on
// Windows); null where this platform cannot speak the package or its
// library cannot be loaded (GSSAPI's libgssapi_krb5.so.2, Windows' secur32,
// each loaded at first use).
std::unique_ptr<SecurityExchange> start_security_exchange(SecurityPackage package, const std::string& host);

}  // namespace nimbrel::platform

namespace nimbrel::platform {

// Looks a function of a library loaded at run time up by its name, into
// function; false when the library has none of that name.
#ifdef _WIN32
template <typename Function>
bool bind_function(HMODULE library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return function != nullptr;
}
#else
template <typename Function>
bool bind_function(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}
#endif

// strtod with the C99 reading (hexadecimal, infinity and not-a-number forms)
// on every platform.
inline double c_strtod(const char* text) {
#ifdef __MINGW32__
    return __mingw_strtod(text, nullptr);
#else
    return std::strtod(text, nullptr);
#endif
}

}  // namespace nimbrel::platform
