// TLS on Windows through Schannel (SSPI), with the server's certificate
// checked by crypt32 against the system's trust store and the host name.
// Both are loaded when first needed, so the DLL's import table stays as it is.
#define SECURITY_WIN32
#include "platform/platform.h"
#include "platform/tls.h"

#include <ws2tcpip.h>

#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nimbrel {

namespace {

constexpr std::size_t kHandshakeLimit = 64 * 1024;  // a server's handshake messages, at the most
// Sized to take a TLS record of the largest plaintext size, 16 KiB, with room for its header and
// overhead, in one receive.
constexpr std::size_t kReceivePiece = 16 * 1024 + 512;

// SSPI's function table and the crypt32 functions for checking certificates. loaded is true only
// when every one of them was found.
struct Schannel {
    PSecurityFunctionTableA sspi = nullptr;
    decltype(&::CertGetCertificateChain) get_chain = nullptr;
    decltype(&::CertVerifyCertificateChainPolicy) verify_policy = nullptr;
    decltype(&::CertFreeCertificateChain) free_chain = nullptr;
    decltype(&::CertFreeCertificateContext) free_certificate = nullptr;
    decltype(&::CertFindExtension) find_extension = nullptr;
    decltype(&::CryptDecodeObjectEx) decode = nullptr;
    bool loaded = false;
};

// Binds everything once, on the first call. If either DLL can't be loaded, sspi stays null and
// loaded false, and start_tls refuses to begin a session.
const Schannel& schannel() {
    static const Schannel loaded = [] {
        Schannel api;
        HMODULE secur32 = LoadLibraryA("secur32.dll");
        HMODULE crypt32 = LoadLibraryA("crypt32.dll");
        INIT_SECURITY_INTERFACE_A init = nullptr;
        if (secur32 == nullptr || crypt32 == nullptr) return api;
        if (!platform::bind_function(secur32, "InitSecurityInterfaceA", init)) return api;
        api.sspi = init();
        const auto bind = [crypt32](const char* name, auto& function) {
            return platform::bind_function(crypt32, name, function);
        };
        api.loaded = api.sspi != nullptr && bind("CertGetCertificateChain", api.get_chain) &&
                     bind("CertVerifyCertificateChainPolicy", api.verify_policy) &&
                     bind("CertFreeCertificateChain", api.free_chain) &&
                     bind("CertFreeCertificateContext", api.free_certificate) &&
                     bind("CertFindExtension", api.find_extension) && bind("CryptDecodeObjectEx", api.decode);
        return api;  // both stay loaded for the process's life
    }();
    return loaded;
}

// Appends what one receive of the layer below brings, and says how it ended.
Received receive_more(Stream& below, std::vector<char>& into) {
    char piece[kReceivePiece];
    const Received got = below.receive(piece, sizeof piece);
    if (got.status == ReceiveStatus::data) into.insert(into.end(), piece, piece + got.size);
    return got;
}

// The certificate names the IP address (IPv4 or IPv6) among its subject's alternative names.
bool names_address(const Schannel& api, PCCERT_CONTEXT certificate, const std::string& host) {
    unsigned char address[16];
    DWORD address_size = 4;
    if (inet_pton(AF_INET, host.c_str(), address) != 1) {
        if (inet_pton(AF_INET6, host.c_str(), address) != 1) return false;
        address_size = 16;
    }
    const CERT_EXTENSION* extension = api.find_extension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                         certificate->pCertInfo->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate names, which LocalFree releases below.
    if (!api.decode(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address_size &&
                std::memcmp(entry.IPAddress.pbData, address, address_size) == 0;
    }
    LocalFree(names);
    return found;
}

// A Stream that carries TLS over the stream below it. start must return started before send or
// receive is used: it creates the credentials and context and fills sizes_, which send depends on.
// The destructor frees the context and credentials only as their flags show they exist.
class SchannelSession final : public Stream {
public:
    explicit SchannelSession(std::unique_ptr<Stream> below) : below_(std::move(below)) {}
    ~SchannelSession() override {
        if (have_context_) schannel().sspi->DeleteSecurityContext(&context_);
        if (have_credentials_) schannel().sspi->FreeCredentialsHandle(&credentials_);
    }
    SchannelSession(const SchannelSession&) = delete;
    SchannelSession& operator=(const SchannelSession&) = delete;

    // Runs its steps in order: credentials, handshake, a check of the protocol in use, the
    // certificate, and last the record sizes. Any step that fails ends the start. reason is set
    // only for the steps that give one.
    TlsStart start(const TlsPeer& peer, std::string& reason) {
        const Schannel& api = schannel();
        SCHANNEL_CRED wanted{};
        wanted.dwVersion = SCHANNEL_CRED_VERSION;
        // Only TLS 1.2 is offered as a client protocol.
        wanted.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        // The certificate is checked here, below, against the host as given.
        wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        TimeStamp expiry;
        if (api.sspi->AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                nullptr, &wanted, nullptr, nullptr, &credentials_, &expiry) != SEC_E_OK) {
            return TlsStart::failed;
        }
        have_credentials_ = true;
        if (!handshake(peer)) {
            reason = "the handshake failed";
            return TlsStart::failed;
        }
        SecPkgContext_ConnectionInfo connection{};
        // Checked after the handshake, so that a connection made with any protocol other than TLS
        // 1.2 is still refused.
        if (api.sspi->QueryContextAttributesA(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
            (connection.dwProtocol & SP_PROT_TLS1_2_CLIENT) == 0) {
            reason = "no TLS 1.2 or newer";
            return TlsStart::failed;
        }
        if (!certificate_valid(peer, reason)) return TlsStart::certificate_invalid;
        if (api.sspi->QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
            return TlsStart::failed;
        }
        return TlsStart::started;
    }

    // Encrypts and sends the bytes in pieces of at most cbMaximumMessage. For example, 40000 bytes
    // with a 16384 maximum go as 16384, 16384 and 7232. Each piece gets its own record, laid out
    // as header, data and trailer.
    bool send(const char* bytes, std::size_t length) override {
        const Schannel& api = schannel();
        std::size_t sent = 0;
        while (sent < length) {
            const unsigned long piece =
                static_cast<unsigned long>(std::min<std::size_t>(length - sent, sizes_.cbMaximumMessage));
            std::vector<char> message(sizes_.cbHeader + piece + sizes_.cbTrailer);
            std::memcpy(message.data() + sizes_.cbHeader, bytes + sent, piece);
            SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, message.data()},
                                    {piece, SECBUFFER_DATA, message.data() + sizes_.cbHeader},
                                    {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, message.data() + sizes_.cbHeader + piece},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            if (api.sspi->EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return false;
            // The sizes are read back from the buffers after EncryptMessage, because it may
            // shorten the trailer.
            if (!below_->send(message.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer)) {
                return false;
            }
            sent += piece;
        }
        return true;
    }

    // Hands out decrypted bytes already held before decrypting more, up to size at a time. A
    // close_notify from the server marks the stream closed; once the held bytes are gone, later
    // calls report closed.
    Received receive(char* into, std::size_t size) override {
        const Schannel& api = schannel();
        while (plain_at_ == plain_.size()) {
            if (closed_) return Received{ReceiveStatus::closed, 0};
            // Reads more only when nothing is held, because leftover bytes from the last record
            // may already make a whole record.
            bool need_more = incoming_.empty();
            while (true) {
                if (need_more) {
                    const Received got = receive_more(*below_, incoming_);
                    // A bare close in the middle of the stream may be a cut: only close_notify ends it.
                    if (got.status == ReceiveStatus::closed) return Received{ReceiveStatus::reset, 0};
                    if (got.status != ReceiveStatus::data) return got;
                }
                SecBuffer buffers[4] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                                        {0, SECBUFFER_EMPTY, nullptr},
                                        {0, SECBUFFER_EMPTY, nullptr},
                                        {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
                // DecryptMessage works in place in incoming_, so the buffers it returns point into
                // incoming_.
                const SECURITY_STATUS status = api.sspi->DecryptMessage(&context_, &description, 0, nullptr);
                if (status == SEC_E_INCOMPLETE_MESSAGE) {
                    // A record cut short by the receive: more bytes are read and the whole buffer
                    // is decrypted again.
                    need_more = true;
                    continue;
                }
                if (status == SEC_I_CONTEXT_EXPIRED) {
                    closed_ = true;
                    incoming_.clear();
                    break;
                }
                if (status != SEC_E_OK) return Received{ReceiveStatus::failed, 0};
                std::vector<char> extra;
                plain_.clear();
                plain_at_ = 0;
                for (const SecBuffer& buffer : buffers) {
                    const char* data = static_cast<const char*>(buffer.pvBuffer);
                    // The plaintext and the extra bytes are copied out before incoming_ is
                    // swapped, because both point into its memory.
                    if (buffer.BufferType == SECBUFFER_DATA) plain_.assign(data, data + buffer.cbBuffer);
                    if (buffer.BufferType == SECBUFFER_EXTRA) extra.assign(data, data + buffer.cbBuffer);
                }
                // The bytes past the decrypted record become the new input, and an empty extra
                // leaves nothing held. A record with no plaintext leaves plain_ empty, so the
                // outer loop decrypts the next one.
                incoming_.swap(extra);
                break;
            }
        }
        const std::size_t n = std::min(plain_.size() - plain_at_, size);
        std::memcpy(into, plain_.data() + plain_at_, n);
        plain_at_ += n;
        return Received{ReceiveStatus::data, n};
    }

private:
    // Drives Schannel's client handshake. The first call has no input and creates the context.
    // Each later call feeds in what the server has sent. Every output token is sent to the server,
    // and the loop ends at SEC_E_OK or at any failure.
    bool handshake(const TlsPeer& peer) {
        const Schannel& api = schannel();
        // With ISC_REQ_ALLOCATE_MEMORY, Schannel allocates the output token, which
        // FreeContextBuffer releases after it is sent.
        const unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                     ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
        // An address is sent as no server name; the certificate is checked below.
        SEC_CHAR* target = peer.ip_literal ? nullptr : const_cast<SEC_CHAR*>(peer.host.c_str());
        bool first = true;
        bool need_more = false;
        while (true) {
            if (need_more) {
                // Input already over the limit fails before anything more is read, so a server
                // can't make the buffer grow without end.
                if (incoming_.size() > kHandshakeLimit || receive_more(*below_, incoming_).status != ReceiveStatus::data) {
                    return false;
                }
            }
            SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc in_description{SECBUFFER_VERSION, 2, in};
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc out_description{SECBUFFER_VERSION, 1, out};
            unsigned long granted = 0;
            TimeStamp expiry;
            const SECURITY_STATUS status = api.sspi->InitializeSecurityContextA(
                &credentials_, first ? nullptr : &context_, target, wanted, 0, 0, first ? nullptr : &in_description, 0,
                first ? &context_ : nullptr, &out_description, &granted, &expiry);
            // Set only on the first call, the one that creates the context, so the destructor
            // knows whether there is one to delete.
            if (first) have_context_ = status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK;
            first = false;
            // A message cut short by the receive: nothing is sent and more bytes are read.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                need_more = true;
                continue;
            }
            if (out[0].cbBuffer > 0 && out[0].pvBuffer != nullptr) {
                const bool sent = below_->send(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
                api.sspi->FreeContextBuffer(out[0].pvBuffer);
                if (!sent) return false;
            }
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return false;
            // What the server sent past this handshake message stays for the next step.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= incoming_.size()) {
                // The extra bytes are the last ones in the buffer, so only the front is erased.
                // For example, with 1000 bytes held and 200 extra, the first 800 go.
                incoming_.erase(incoming_.begin(), incoming_.end() - in[1].cbBuffer);
            } else {
                incoming_.clear();
            }
            if (status == SEC_E_OK) return true;
            // Extra bytes left over are fed to the next call before anything more is read.
            need_more = incoming_.empty();
        }
    }

    // Builds the server certificate's chain for server authentication, using the certificate's own
    // store for intermediates. It then runs the SSL policy on the host name, or on no name for an
    // address, and requires a chain with no trust error. An address must also be among the
    // certificate's IP names. If the chain can't be built, the result is false and reason is left
    // unset.
    bool certificate_valid(const TlsPeer& peer, std::string& reason) {
        const Schannel& api = schannel();
        PCCERT_CONTEXT certificate = nullptr;
        if (api.sspi->QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
            certificate == nullptr) {
            return false;
        }
        static char kServerAuth[] = szOID_PKIX_KP_SERVER_AUTH;
        char* usages[] = {kServerAuth};
        CERT_CHAIN_PARA chain_parameters{};
        chain_parameters.cbSize = sizeof chain_parameters;
        chain_parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        chain_parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
        chain_parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        bool valid = false;
        if (api.get_chain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_parameters, 0, nullptr, &chain) &&
            chain != nullptr) {
            // An address is matched against the certificate's own addresses
            // here; the policy then checks all but the name.
            const bool address = peer.ip_literal;
            std::wstring name(peer.host.begin(), peer.host.end());
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_parameters{};
            ssl_parameters.cbSize = sizeof ssl_parameters;
            ssl_parameters.dwAuthType = AUTHTYPE_SERVER;
            ssl_parameters.pwszServerName = address ? nullptr : &name[0];
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &ssl_parameters;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof status;
            // Any trust error fails, whatever the SSL policy makes of it: a chain
            // that does not reach a trusted root must not pass for one.
            const DWORD trust = chain->TrustStatus.dwErrorStatus;
            const bool policy_ok = api.verify_policy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
            // All three must hold: no trust error in the chain, the policy passed, and for an
            // address, a matching IP name.
            valid = trust == CERT_TRUST_NO_ERROR && policy_ok && (!address || names_address(api, certificate, peer.host));
            if (!valid) {
                // The reason follows the first problem found, in this order: validity dates, then
                // an untrusted or incomplete chain, then any other chain error. With no chain
                // error, the name is blamed.
                if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
                    reason = "certificate has expired or is not yet valid";
                } else if ((trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
                    reason = "its issuer is not trusted";
                } else if (trust != CERT_TRUST_NO_ERROR) {
                    reason = "its chain does not verify";
                } else {
                    reason = "it names another host";
                }
            }
            // The chain and the certificate from QueryContextAttributesA are both freed on every
            // path past the query.
            api.free_chain(chain);
        }
        api.free_certificate(certificate);
        return valid;
    }

    std::unique_ptr<Stream> below_;
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool have_credentials_ = false;
    bool have_context_ = false;
    SecPkgContext_StreamSizes sizes_{};
    std::vector<char> incoming_;  // received and not yet taken by Schannel
    std::vector<char> plain_;     // decrypted and not yet handed out
    std::size_t plain_at_ = 0;
    bool closed_ = false;
};

}  // namespace

// Returns the TLS stream, which owns below, only when outcome is started. On any other outcome the
// session, below included, is destroyed and null is returned.
std::unique_ptr<Stream> start_tls(std::unique_ptr<Stream> below, const TlsPeer& peer, TlsStart& outcome,
                                  std::string& reason) {
    // Set to failed first, so an early return after a failed load still reports failure.
    outcome = TlsStart::failed;
    if (!schannel().loaded) {
        reason = "Schannel could not be loaded";
        return nullptr;
    }
    std::unique_ptr<SchannelSession> session(new SchannelSession(std::move(below)));
    outcome = session->start(peer, reason);
    if (outcome != TlsStart::started) return nullptr;
    return session;
}

}  // namespace nimbrel
