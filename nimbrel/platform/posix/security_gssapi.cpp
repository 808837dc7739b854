// A proxy sign-in's Negotiate tokens through GSSAPI (MIT Kerberos's
// libgssapi_krb5.so.2, loaded when first needed): SPNEGO with the user's
// Kerberos ticket from the credential cache (KRB5CCNAME), for the service
// HTTP@host. NTLM is not spoken here.
#include <dlfcn.h>
#include <gssapi/gssapi.h>

#include <string>

#include "platform/platform.h"

namespace nimbrel::platform {

namespace {

// Every pointer is typed from GSSAPI's own declaration through decltype, so calls through it are
// checked as direct calls would be; loaded is true only when all five were found.
struct Gssapi {
    decltype(&::gss_import_name) import_name = nullptr;
    decltype(&::gss_release_name) release_name = nullptr;
    decltype(&::gss_init_sec_context) init_sec_context = nullptr;
    decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
    decltype(&::gss_release_buffer) release_buffer = nullptr;
    bool loaded = false;
};

// Built once, on the first call, by a thread-safe static. If the library cannot be opened or a
// name is missing, loaded stays false: the && chain stops at the first failed lookup and leaves
// the later pointers null, so callers must test loaded before calling any of them.
const Gssapi& gssapi() {
    static const Gssapi loaded = [] {
        Gssapi api;
        void* library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return api;
        api.loaded = bind_function(library, "gss_import_name", api.import_name) &&
                     bind_function(library, "gss_release_name", api.release_name) &&
                     bind_function(library, "gss_init_sec_context", api.init_sec_context) &&
                     bind_function(library, "gss_delete_sec_context", api.delete_sec_context) &&
                     bind_function(library, "gss_release_buffer", api.release_buffer);
        return api;  // the library stays loaded for the process's life
    }();
    return loaded;
}

// 1.2.840.113554.1.2.1.4, a service at a host ("HTTP@proxy.example").
gss_OID_desc kHostBasedService = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
// 1.3.6.1.5.5.2, SPNEGO: what HTTP's Negotiate carries.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// One Negotiate conversation; it owns the imported target name and the security context that each
// step advances.
class GssapiExchange final : public SecurityExchange {
public:
    GssapiExchange(const Gssapi& api, gss_name_t target) : api_(api), target_(target) {}
    ~GssapiExchange() override {
        OM_uint32 minor = 0;
        // A context exists only after a step has created one, and no output token is wanted from
        // its deletion.
        if (context_ != GSS_C_NO_CONTEXT) api_.delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        api_.release_name(&minor, &target_);
    }

    // The first step, given empty input, passes no input token so that GSSAPI opens the
    // conversation; later steps pass the server's reply. The default credential is used, and the
    // token is copied out before its GSSAPI buffer is released.
    Step step(const std::string& input, std::string& output) override {
        gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
        gss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        const OM_uint32 major = api_.init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context_, target_, &kSpnego,
                                                      0, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                                      input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out,
                                                      nullptr, nullptr);
        output.assign(static_cast<const char*>(out.value), out.length);
        api_.release_buffer(&minor, &out);
        if (GSS_ERROR(major)) return Step::failed;
        // CONTINUE_NEEDED means the server must answer with another token, which the next step is
        // given.
        return (major & GSS_S_CONTINUE_NEEDED) != 0 ? Step::more : Step::done;
    }

private:
    const Gssapi& api_;
    gss_name_t target_;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

}  // namespace

std::unique_ptr<SecurityExchange> start_security_exchange(SecurityPackage package, const std::string& host) {
    const Gssapi& api = gssapi();
    // Any package but negotiate, an unloaded library or a name GSSAPI rejects gives null.
    if (package != SecurityPackage::negotiate || !api.loaded) return nullptr;
    std::string service = "HTTP@" + host;
    gss_buffer_desc name{service.size(), &service[0]};
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    if (GSS_ERROR(api.import_name(&minor, &name, &kHostBasedService, &target))) return nullptr;
    return std::unique_ptr<SecurityExchange>(new GssapiExchange(api, target));
}

}  // namespace nimbrel::platform
