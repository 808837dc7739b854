// A proxy sign-in's Negotiate and NTLM tokens through SSPI (secur32, loaded
// when first needed), with the logged-on user's own credentials: no
// identity is given, so Windows takes the user's logon (a Kerberos ticket,
// or NTLM), for the service HTTP/host.
#define SECURITY_WIN32
#include "platform/platform.h"

#include <security.h>

#include <string>
#include <vector>

namespace nimbrel::platform {

namespace {

constexpr std::size_t kTokenLimit = 64 * 1024;  // a Kerberos ticket with its group memberships fits

PSecurityFunctionTableA sspi() {
    static const PSecurityFunctionTableA table = []() -> PSecurityFunctionTableA {
        HMODULE secur32 = LoadLibraryA("secur32.dll");
        if (secur32 == nullptr) return nullptr;
        INIT_SECURITY_INTERFACE_A init = nullptr;
        // secur32 stays loaded for the process's life.
        return bind_function(secur32, "InitSecurityInterfaceA", init) ? init() : nullptr;
    }();
    return table;
}

class SspiExchange final : public SecurityExchange {
public:
    SspiExchange(PSecurityFunctionTableA api, CredHandle credentials, std::string target)
        : api_(api), credentials_(credentials), target_(std::move(target)) {}
    ~SspiExchange() override {
        if (started_) api_->DeleteSecurityContext(&context_);
        api_->FreeCredentialsHandle(&credentials_);
    }

    Step step(const std::string& input, std::string& output) override {
        SecBuffer in_buffer{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN,
                            const_cast<char*>(input.data())};
        SecBufferDesc in{SECBUFFER_VERSION, 1, &in_buffer};
        // A buffer of the call's own: not every provider allocates one when asked.
        std::vector<char> token(kTokenLimit);
        SecBuffer out_buffer{static_cast<unsigned long>(token.size()), SECBUFFER_TOKEN, token.data()};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
        unsigned long attributes = 0;
        TimeStamp expiry;
        const SECURITY_STATUS status = api_->InitializeSecurityContextA(
            &credentials_, started_ ? &context_ : nullptr, const_cast<char*>(target_.c_str()),
            ISC_REQ_CONNECTION, 0, SECURITY_NATIVE_DREP, input.empty() ? nullptr : &in, 0,
            &context_, &out, &attributes, &expiry);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) started_ = true;
        output.assign(token.data(), out_buffer.cbBuffer);
        if (status == SEC_I_CONTINUE_NEEDED) return Step::more;
        return status == SEC_E_OK ? Step::done : Step::failed;
    }

private:
    PSecurityFunctionTableA api_;
    CredHandle credentials_;
    CtxtHandle context_{};
    bool started_ = false;
    std::string target_;
};

}  // namespace

std::unique_ptr<SecurityExchange> start_security_exchange(SecurityPackage package, const std::string& host) {
    PSecurityFunctionTableA api = sspi();
    if (api == nullptr) return nullptr;
    char name[16];
    lstrcpyA(name, package == SecurityPackage::negotiate ? "Negotiate" : "NTLM");
    CredHandle credentials;
    TimeStamp expiry;
    // No identity: the logged-on user's own.
    if (api->AcquireCredentialsHandleA(nullptr, name, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                       &credentials, &expiry) != SEC_E_OK) {
        return nullptr;
    }
    return std::unique_ptr<SecurityExchange>(new SspiExchange(api, credentials, "HTTP/" + host));
}

}  // namespace nimbrel::platform
