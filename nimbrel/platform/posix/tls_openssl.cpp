// TLS through the system's OpenSSL, loaded when first needed, so the library
// needs it only on machines that ask for TLS. OpenSSL never touches the
// socket: its records go through a BIO of this file's own over the layer
// below, so every byte is under that layer's stall rule and its sends
// (MSG_NOSIGNAL) never raise SIGPIPE.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/platform.h"
#include "platform/tls.h"

namespace nimbrel {

namespace {

// The functions used, looked up by name in libssl (and, through it, libcrypto).
struct OpenSsl {
    // Each pointer is typed from OpenSSL's declaration; loaded is true only when every lookup
    // succeeded.
    decltype(&::TLS_client_method) client_method = nullptr;
    decltype(&::SSL_CTX_new) ctx_new = nullptr;
    decltype(&::SSL_CTX_free) ctx_free = nullptr;
    decltype(&::SSL_CTX_ctrl) ctx_ctrl = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) default_verify_paths = nullptr;
    decltype(&::SSL_CTX_set_verify) set_verify = nullptr;
    decltype(&::SSL_new) ssl_new = nullptr;
    decltype(&::SSL_free) ssl_free = nullptr;
    decltype(&::SSL_set_bio) set_bio = nullptr;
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
    decltype(&::BIO_get_new_index) bio_new_index = nullptr;
    decltype(&::BIO_meth_new) meth_new = nullptr;
    decltype(&::BIO_meth_free) meth_free = nullptr;
    decltype(&::BIO_meth_set_write) meth_set_write = nullptr;
    decltype(&::BIO_meth_set_read) meth_set_read = nullptr;
    decltype(&::BIO_meth_set_ctrl) meth_set_ctrl = nullptr;
    decltype(&::BIO_new) bio_new = nullptr;
    decltype(&::BIO_free) bio_free = nullptr;
    decltype(&::BIO_set_data) bio_set_data = nullptr;
    decltype(&::BIO_get_data) bio_get_data = nullptr;
    decltype(&::BIO_set_init) bio_set_init = nullptr;
    decltype(&::X509_verify_cert_error_string) verify_error_text = nullptr;
    decltype(&::ERR_get_error) get_error_code = nullptr;
    decltype(&::ERR_error_string_n) error_text = nullptr;
    bool loaded = false;
};

// Built once by a thread-safe static. A failed dlopen or any missing name leaves loaded false, and
// the && chain skips every lookup after the first failure; start_tls checks loaded before any of
// these pointers is called.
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
                     bind("SSL_free", api.ssl_free) && bind("SSL_set_bio", api.set_bio) &&
                     bind("SSL_ctrl", api.ssl_ctrl) && bind("SSL_set1_host", api.set1_host) &&
                     bind("SSL_connect", api.connect) && bind("SSL_get_verify_result", api.verify_result) &&
                     bind("SSL_read", api.read) && bind("SSL_write", api.write) && bind("SSL_shutdown", api.shutdown) &&
                     bind("SSL_get_error", api.get_error) && bind("SSL_get0_param", api.get0_param) &&
                     // libcrypto's, found through libssl, which needs it
                     bind("X509_VERIFY_PARAM_set1_ip_asc", api.set1_ip_asc) &&
                     bind("BIO_get_new_index", api.bio_new_index) && bind("BIO_meth_new", api.meth_new) &&
                     bind("BIO_meth_free", api.meth_free) && bind("BIO_meth_set_write", api.meth_set_write) &&
                     bind("BIO_meth_set_read", api.meth_set_read) && bind("BIO_meth_set_ctrl", api.meth_set_ctrl) &&
                     bind("BIO_new", api.bio_new) && bind("BIO_free", api.bio_free) &&
                     bind("BIO_set_data", api.bio_set_data) && bind("BIO_get_data", api.bio_get_data) &&
                     bind("BIO_set_init", api.bio_set_init) &&
                     bind("X509_verify_cert_error_string", api.verify_error_text) &&
                     bind("ERR_get_error", api.get_error_code) && bind("ERR_error_string_n", api.error_text);
        return api;  // the library stays loaded for the process's life
    }();
    return loaded;
}

// The layer below as OpenSSL's BIO sees it, and how its last receive ended.
struct Below {
    // The stream under TLS, owned by the session and reached from the BIO callbacks through the
    // BIO's data pointer.
    std::unique_ptr<Stream> stream;
    // Read by receive and start after OpenSSL fails, so they can report how the layer below ended
    // rather than a bare failure.
    ReceiveStatus ended = ReceiveStatus::data;  // not data once a receive brought no bytes
};

Below& below_of(BIO* bio) { return *static_cast<Below*>(openssl().bio_get_data(bio)); }

// OpenSSL's write callback: the whole buffer is sent through the layer below or -1 is returned, so
// OpenSSL never sees a short count.
int bio_write(BIO* bio, const char* bytes, int length) {
    if (length <= 0) return 0;
    return below_of(bio).stream->send(bytes, static_cast<std::size_t>(length)) ? length : -1;
}

// OpenSSL's read callback: the bytes received, 0 for an orderly close, and -1 for a reset, stall
// or failure, with which one recorded in ended.
int bio_read(BIO* bio, char* into, int size) {
    if (size <= 0) return 0;
    Below& below = below_of(bio);
    const Received got = below.stream->receive(into, static_cast<std::size_t>(size));
    if (got.status == ReceiveStatus::data) return static_cast<int>(got.size);
    below.ended = got.status;
    return got.status == ReceiveStatus::closed ? 0 : -1;
}

// Flush answers 1 because send already passes every byte down; every other control command answers
// 0, as unsupported.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// A TLS client session as a Stream: start must succeed before send or receive, and OpenSSL reaches
// below_ only through the BIO callbacks.
class OpenSslSession final : public Stream {
public:
    explicit OpenSslSession(std::unique_ptr<Stream> below) { below_.stream = std::move(below); }
    // Frees only what start got as far as making: after set_bio the BIO goes with the SSL, before
    // it the BIO is freed on its own, and the method goes last because the BIO was made from it.
    ~OpenSslSession() override {
        const OpenSsl& api = openssl();
        if (session_ != nullptr) {
            if (established_) api.shutdown(session_);  // its close_notify, through the layer below
            api.ssl_free(session_);                    // the BIO with it
        } else if (bio_ != nullptr) {
            api.bio_free(bio_);
        }
        if (context_ != nullptr) api.ctx_free(context_);
        if (method_ != nullptr) api.meth_free(method_);
    }
    OpenSslSession(const OpenSslSession&) = delete;
    OpenSslSession& operator=(const OpenSslSession&) = delete;

    TlsStart start(const TlsPeer& peer, std::string& reason);

    // SSL_write takes an int length, so a long buffer goes in pieces of at most 1 GiB (1 << 30); 3
    // GiB is sent as three writes. The loop advances by what each write reports and stops at the
    // first failure.
    bool send(const char* bytes, std::size_t length) override {
        while (length > 0) {
            const int piece = length > 1 << 30 ? 1 << 30 : static_cast<int>(length);
            const int n = openssl().write(session_, bytes, piece);
            if (n <= 0) return false;
            bytes += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    Received receive(char* into, std::size_t size) override {
        // Capped at 1 GiB for the same int length; a larger buffer gets at most that much per
        // call.
        const int wanted = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
        const int n = openssl().read(session_, into, wanted);
        if (n > 0) return Received{ReceiveStatus::data, static_cast<std::size_t>(n)};
        // Only a close_notify is an orderly end; a bare close may be a cut.
        if (openssl().get_error(session_, n) == SSL_ERROR_ZERO_RETURN) return Received{ReceiveStatus::closed, 0};
        // Any other end is judged by how the layer below ended: a plain close under TLS counts as
        // a cut, a reset or stall passes through as it is, and anything else is a failure.
        switch (below_.ended) {
            case ReceiveStatus::closed:
                return Received{ReceiveStatus::reset, 0};
            case ReceiveStatus::reset:
            case ReceiveStatus::stalled:
                return Received{below_.ended, 0};
            case ReceiveStatus::data:
            case ReceiveStatus::failed:
                break;
        }
        return Received{ReceiveStatus::failed, 0};
    }

private:
    Below below_;
    BIO_METHOD* method_ = nullptr;
    BIO* bio_ = nullptr;
    SSL_CTX* context_ = nullptr;
    SSL* session_ = nullptr;
    bool established_ = false;
};

// Builds method, BIO, context and session in that order, storing each as soon as it exists so that
// the destructor frees it whichever later step fails.
TlsStart OpenSslSession::start(const TlsPeer& peer, std::string& reason) {
    const OpenSsl& api = openssl();
    // A fresh BIO type index marked source/sink, as this BIO is the bottom of OpenSSL's chain with
    // nothing below it.
    method_ = api.meth_new(api.bio_new_index() | BIO_TYPE_SOURCE_SINK, "nimbrel stream");
    if (method_ == nullptr || api.meth_set_write(method_, bio_write) != 1 || api.meth_set_read(method_, bio_read) != 1 ||
        api.meth_set_ctrl(method_, bio_ctrl) != 1) {
        return TlsStart::failed;
    }
    bio_ = api.bio_new(method_);
    if (bio_ == nullptr) return TlsStart::failed;
    // The BIO keeps the address of below_, a member, so the object is neither copied nor moved;
    // both fall on the deleted copy operations.
    api.bio_set_data(bio_, &below_);
    // Marks the BIO initialised; OpenSSL refuses reads and writes on a BIO that is not.
    api.bio_set_init(bio_, 1);
    context_ = api.ctx_new(api.client_method());
    // Protocols older than TLS 1.2 are refused, and the system's default CA locations become the
    // trust store.
    if (context_ == nullptr || api.ctx_ctrl(context_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
        api.default_verify_paths(context_) != 1) {
        return TlsStart::failed;
    }
    // Verifying the peer with no callback makes the handshake itself fail on a bad chain, which is
    // why a failed connect checks the verify result first.
    api.set_verify(context_, SSL_VERIFY_PEER, nullptr);
    session_ = api.ssl_new(context_);
    if (session_ == nullptr) return TlsStart::failed;
    api.set_bio(session_, bio_, bio_);  // the session owns the BIO from here on
    // A host name is sent as SNI and, through set1_host, becomes the name the certificate must
    // show; an address gets only the address check.
    if (peer.ip_literal) {
        // An address is sent as no server name, and checked against the certificate's addresses.
        if (api.set1_ip_asc(api.get0_param(session_), peer.host.c_str()) != 1) return TlsStart::failed;
    } else if (api.ssl_ctrl(session_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(peer.host.c_str())) != 1 ||
               api.set1_host(session_, peer.host.c_str()) != 1) {
        return TlsStart::failed;
    }
    // SSL_connect runs the whole handshake over the layer below; any result but 1 ends the start.
    if (api.connect(session_) != 1) {
        const long verified = api.verify_result(session_);
        // A certificate failure is reported first, as certificate_invalid with OpenSSL's text for
        // its code.
        if (verified != X509_V_OK) {
            reason = api.verify_error_text(verified);
            return TlsStart::certificate_invalid;
        }
        // Otherwise the layer below's end explains the failure; only when it says nothing is
        // OpenSSL's error queue read, and an empty queue gives a general text.
        switch (below_.ended) {
            case ReceiveStatus::closed:
            case ReceiveStatus::reset:
                reason = "the server ended the connection during the handshake";
                break;
            case ReceiveStatus::stalled:
                reason = "the handshake stalled";
                break;
            default: {
                char text[256] = {};
                const unsigned long code = api.get_error_code();
                if (code != 0) api.error_text(code, text, sizeof text);
                reason = code != 0 ? text : "the handshake failed";
            }
        }
        return TlsStart::failed;
    }
    established_ = true;
    return TlsStart::started;
}

}  // namespace

// outcome is set to failed first so that every early return reports failure; on any failure the
// session, and with it below, is destroyed before null is returned.
std::unique_ptr<Stream> start_tls(std::unique_ptr<Stream> below, const TlsPeer& peer, TlsStart& outcome,
                                  std::string& reason) {
    outcome = TlsStart::failed;
    if (!openssl().loaded) {
        reason = "no TLS library (libssl.so.3) could be loaded";
        return nullptr;
    }
    std::unique_ptr<OpenSslSession> session(new OpenSslSession(std::move(below)));
    outcome = session->start(peer, reason);
    if (outcome != TlsStart::started) return nullptr;
    return session;
}

}  // namespace nimbrel
