// TLS through the system's OpenSSL, loaded when first needed, so the library
// needs it only on machines that ask for TLS.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "stall_watch.h"
#include "transport.h"

namespace nimbrel {

namespace {

// The functions used, looked up by name in libssl.
struct OpenSsl {
    decltype(&::TLS_client_method) client_method = nullptr;
    decltype(&::SSL_CTX_new) ctx_new = nullptr;
    decltype(&::SSL_CTX_free) ctx_free = nullptr;
    decltype(&::SSL_CTX_ctrl) ctx_ctrl = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) default_verify_paths = nullptr;
    decltype(&::SSL_CTX_set_verify) set_verify = nullptr;
    decltype(&::SSL_new) ssl_new = nullptr;
    decltype(&::SSL_free) ssl_free = nullptr;
    decltype(&::SSL_set_fd) set_fd = nullptr;
    decltype(&::SSL_ctrl) ssl_ctrl = nullptr;
    decltype(&::SSL_set1_host) set1_host = nullptr;
    decltype(&::SSL_connect) connect = nullptr;
    decltype(&::SSL_get_verify_result) verify_result = nullptr;
    decltype(&::SSL_read) read = nullptr;
    decltype(&::SSL_write) write = nullptr;
    decltype(&::SSL_shutdown) shutdown = nullptr;
    decltype(&::SSL_get_error) get_error = nullptr;
    decltype(&::SSL_get0_param) get0_param = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) set1_ip_asc = nullptr;
    decltype(&::SSL_get_rbio) get_rbio = nullptr;
    decltype(&::BIO_number_read) number_read = nullptr;
    bool loaded = false;
};

const OpenSsl& openssl() {
    static const OpenSsl loaded = [] {
        OpenSsl api;
        void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return api;
        const auto bind = [library](const char* name, auto& function) {
            return platform::bind_function(library, name, function);
        };
        api.loaded = bind("TLS_client_method", api.client_method) && bind("SSL_CTX_new", api.ctx_new) &&
                     bind("SSL_CTX_free", api.ctx_free) && bind("SSL_CTX_ctrl", api.ctx_ctrl) &&
                     bind("SSL_CTX_set_default_verify_paths", api.default_verify_paths) &&
                     bind("SSL_CTX_set_verify", api.set_verify) && bind("SSL_new", api.ssl_new) &&
                     bind("SSL_free", api.ssl_free) && bind("SSL_set_fd", api.set_fd) &&
                     bind("SSL_ctrl", api.ssl_ctrl) && bind("SSL_set1_host", api.set1_host) &&
                     bind("SSL_connect", api.connect) && bind("SSL_get_verify_result", api.verify_result) &&
                     bind("SSL_read", api.read) && bind("SSL_write", api.write) && bind("SSL_shutdown", api.shutdown) &&
                     bind("SSL_get_error", api.get_error) && bind("SSL_get0_param", api.get0_param) &&
                     bind("SSL_get_rbio", api.get_rbio) &&
                     // libcrypto's, found through libssl, which needs it
                     bind("X509_VERIFY_PARAM_set1_ip_asc", api.set1_ip_asc) && bind("BIO_number_read", api.number_read);
        return api;  // the library stays loaded for the process's life
    }();
    return loaded;
}

// OpenSSL writes to its socket without MSG_NOSIGNAL: a peer that has gone
// away would raise SIGPIPE and end the host process. While a guard lives,
// SIGPIPE is held on this thread, and one it caused is taken away unseen.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&pipe_only, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t saved_;
    bool was_pending_ = false;
};

// A call on a blocking socket that a signal cut short: the library asks
// to be called again, and the socket says why.
bool interrupted_call(SSL* session, int result) {
    const int error = openssl().get_error(session, result);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_SYSCALL) &&
           errno == EINTR;
}

class OpenSslTransport : public Transport {
public:
    OpenSslTransport(SSL_CTX* context, SSL* session) : context_(context), session_(session) {}
    ~OpenSslTransport() override {
        SigpipeGuard guard;
        openssl().shutdown(session_);
        openssl().ssl_free(session_);
        openssl().ctx_free(context_);
    }
    int send(const char* bytes, int length) override {
        SigpipeGuard guard;
        while (true) {
            const int n = openssl().write(session_, bytes, length);
            if (n > 0) return n;
            if (!interrupted(n)) return SOCKET_ERROR;
        }
    }
    Received recv(char* into, std::size_t size) override {
        SigpipeGuard guard;
        errno = 0;
        const int n = openssl().read(session_, into, static_cast<int>(size));
        if (n > 0) return Received{ReceiveStatus::data, static_cast<std::size_t>(n)};
        const int error = openssl().get_error(session_, n);
        // Only a close_notify is an orderly end; a bare close may be a cut.
        if (error == SSL_ERROR_ZERO_RETURN) return Received{ReceiveStatus::closed, 0};
        if (errno != 0) {
            const Received failure = receive_failure();
            if (failure.status != ReceiveStatus::failed) return failure;
        }
        // A close with no close_notify (inside a record or between records) is a cut.
        return Received{error == SSL_ERROR_SYSCALL ? ReceiveStatus::reset : ReceiveStatus::failed, 0};
    }

private:
    bool interrupted(int result) const { return interrupted_call(session_, result); }

    SSL_CTX* context_;
    SSL* session_;
};

// The handshake on the socket made non-blocking for it, so that every wait
// for the server ends at the stall deadline and every byte it sends counts.
bool handshake(const OpenSsl& api, SSL* session, SOCKET s, StallWatch& watch) {
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    BIO* incoming = api.get_rbio(session);
    std::uint64_t counted = 0;
    bool done = false;
    {
        SigpipeGuard guard;
        while (true) {
            const int result = api.connect(session);
            const std::uint64_t read = api.number_read(incoming);
            if (read > counted) watch.received(static_cast<std::size_t>(read - counted));
            counted = read;
            if (result == 1) {
                done = true;
                break;
            }
            const int error = api.get_error(session, result);
            pollfd wait{};
            wait.fd = s;
            if (error == SSL_ERROR_WANT_READ) {
                wait.events = POLLIN;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                wait.events = POLLOUT;
            } else if (!(error == SSL_ERROR_SYSCALL && errno == EINTR)) {
                break;
            }
            unsigned left = 0;
            if (!watch.time_left(left)) break;
            if (wait.events != 0 && ::poll(&wait, 1, static_cast<int>(left)) == 0) break;  // a signal: try again
        }
    }
    return fcntl(s, F_SETFL, flags) == 0 && done;
}

}  // namespace

bool is_ipv4_literal(const std::string& host) {
    in_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::unique_ptr<Transport> start_tls(SOCKET s, const std::string& host, StallWatch& watch, TlsStart& outcome) {
    outcome = TlsStart::failed;
    const OpenSsl& api = openssl();
    if (!api.loaded) return nullptr;
    SSL_CTX* context = api.ctx_new(api.client_method());
    if (context == nullptr) return nullptr;
    SSL* session = nullptr;
    auto give_up = [&](TlsStart why) -> std::unique_ptr<Transport> {
        if (session != nullptr) api.ssl_free(session);
        api.ctx_free(context);
        outcome = why;
        return nullptr;
    };
    if (api.ctx_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
        api.default_verify_paths(context) != 1) {
        return give_up(TlsStart::failed);
    }
    api.set_verify(context, SSL_VERIFY_PEER, nullptr);
    session = api.ssl_new(context);
    if (session == nullptr || api.set_fd(session, s) != 1) return give_up(TlsStart::failed);
    if (is_ipv4_literal(host)) {
        // An address is sent as no server name, and checked against the certificate's addresses.
        if (api.set1_ip_asc(api.get0_param(session), host.c_str()) != 1) return give_up(TlsStart::failed);
    } else if (api.ssl_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(host.c_str())) != 1 ||
               api.set1_host(session, host.c_str()) != 1) {
        return give_up(TlsStart::failed);
    }
    if (!handshake(api, session, s, watch)) {
        return give_up(api.verify_result(session) != X509_V_OK ? TlsStart::certificate_invalid : TlsStart::failed);
    }
    outcome = TlsStart::started;
    return std::make_unique<OpenSslTransport>(context, session);
}

}  // namespace nimbrel
