// The library's diagnostic texts on standard output. The Chinese ones are
// code page 936 bytes: console_texts.cpp is compiled with that charset.
#pragma once

namespace nimbrel::texts {

extern const char kPortLine[];            // "port %d"
extern const char kStartupFailed[];       // initialisation failed
extern const char kResolveFailed[];       // getting an address from the host name failed
extern const char kSocketFailed[];        // socket set-up error
extern const char kConnectFailed[];       // connection failed
extern const char kSendFailed[];          // sending failed, with the error code
extern const char kFileWriteFailed[];     // the file could not be written
extern const char kDownloadIncomplete[];  // the download did not complete
extern const char kAddressInvalid[];      // the address cannot be used
extern const char kFileNameInvalid[];     // the file name from the address cannot be used
extern const char kCertificateInvalid[];  // the server's certificate did not verify
extern const char kDigestInvalid[];       // the digest text is not 64 hexadecimal digits
extern const char kDigestMismatch[];      // the saved bytes do not have the digest asked for
extern const char kKeyInvalid[];          // the public key cannot be used
extern const char kSignatureInvalid[];    // the signature is missing, malformed, another key's or does not verify
extern const char kNotNewer[];            // the signed release is not newer than the version running
extern const char kCancelled[];           // the caller's callback cancelled the download

}  // namespace nimbrel::texts
