/*
 * nimbrel: a small update client.
 *
 * Eight exports, all with the stdcall convention on Windows (undecorated
 * names in nimbrel.dll) and the platform's C convention elsewhere. A new
 * application starts with download_update (at the end): a signed release,
 * newer than the one running, its path in UTF-8, its progress with a
 * context and a cancel, TLS for every https address. After any call,
 * nimbrel_last_failure says in English why it failed.
 *
 * Text arguments are NUL-terminated 8-bit text in the process's ANSI code
 * page (download_update's save_path: UTF-8) and must never be null; an
 * empty text is allowed.
 *
 * Every call runs on the caller's thread and blocks until its work is done.
 * No call sets up or leaves behind any state: each opens and closes its own
 * connection and its own use of the socket library. Nothing is thrown out of
 * the library; failures come back through the results below, and each is
 * told in words by nimbrel_last_failure.
 *
 * A transfer that moves fewer than 1024 bytes in any 60-second window is
 * given up on as a stall, however the bytes are spread (a peer trickling one
 * byte a minute is stopped as surely as a silent one): the call then fails as
 * for any other receive failure. The rule holds from the connect on, a TLS
 * handshake included, and the connect itself (to the host or to a proxy)
 * ends within the window too: a host that does not answer is a connection
 * failure after 60 seconds. A signal that the host program handles does not fail
 * a call: an interrupted receive, send or connect is resumed.
 *
 * A download's host is looked up for both families, IPv6 and IPv4, and its
 * addresses are tried in RFC 8305's order (alternating families, the
 * resolver's first family first), the next attempt 250 ms after the one
 * before unless that one was refused sooner; the first to connect is taken.
 * An IPv6 address is written in brackets, in an address ("http://[::1]/f")
 * and in a proxy's ("http://[::1]:3128"); over TLS an IP address is sent as
 * no server name and must be among the certificate's addresses.
 *
 * A reply ends where HTTP/1.1 says it ends: with a Content-Length field
 * (found in any case), after exactly that many body bytes, whatever the
 * server does next; sent chunked, at its last chunk (the body is the chunks'
 * data, decoded); without either, when the server closes the connection.
 * Interim 1xx responses before the final one are skipped. A header line that
 * starts with a blank continues the field above it; a field value holding a
 * NUL or a CR makes the response a failure. Requests carry the address's
 * path and query as their target.
 *
 * Settings are read once, when the library is loaded: [nimbrel] in a file
 * nimbrel.ini beside the library, keys service_host, expected_service_address,
 * token_secret, service_tls, tls, proxy and user_agent, each overridden by
 * the environment variable NIMBREL_SERVICE_HOST,
 * NIMBREL_EXPECTED_SERVICE_ADDRESS, NIMBREL_TOKEN_SECRET, NIMBREL_SERVICE_TLS,
 * NIMBREL_TLS, NIMBREL_PROXY or NIMBREL_USER_AGENT when that is set.
 * user_agent is the User-Agent both channels send, as written: at most 256
 * bytes, no control character (else each sends its default). A value that
 * cannot be used, the file's or the environment's, is named on standard
 * error when the library is loaded, never shown.
 *
 * proxy is off by default. With proxy = http://[user:password@]host:port, or proxy = system
 * (on Linux the variables curl reads, http_proxy, https_proxy and no_proxy;
 * on Windows the user's proxy settings as WinHTTP reports them, a
 * configuration script or auto-detection run by WinHTTP for each address,
 * its entries in order and DIRECT only where it says so, and where a script
 * cannot be fetched or run the named proxy or no connection at all), every call
 * connects to that HTTP proxy instead of the host and sends it the whole
 * address; TLS goes through a tunnel that CONNECT opens, the certificate
 * checked as without a proxy. The queries still check the service's
 * resolved address first. A proxy that asks the client to sign in (407) is
 * answered as it asks, one round a scheme, in the order Negotiate (the
 * logged-on user's own Kerberos ticket, or on Windows NTLM inside it: SSPI on
 * Windows, GSSAPI's libgssapi_krb5.so.2 on Linux, each loaded at first use),
 * NTLM (Windows only) and Basic (only with the credentials written in the
 * proxy's own address, http://user:password@host:port, percent-decoded; they
 * go to that proxy alone and are never written anywhere). A proxy that
 * cannot be reached or refuses the tunnel is result 0 for a download and
 * "-101" for a query, never a direct connection; a 407 that cannot be
 * answered is -3 (0 for a tunnel) or "-101". Any other value refuses the
 * queries ("-103") and connects no download (result 0).
 *
 * service_tls is off by default. With service_tls = on, both queries go over
 * TLS 1.2 or newer to port 443 of service_host, its certificate checked
 * against the system's trust store and service_host, after the resolved
 * address has been checked against expected_service_address; any TLS
 * failure is "-101", and nothing is sent in clear text. Any other value
 * refuses the queries ("-103").
 *
 * tls is off by default. With tls = on, an https:// address given to
 * download_file is fetched over TLS 1.2 or newer from port 443 of its host
 * (or the port the address names), the server's certificate checked against
 * the system's trust store and the host name; a certificate that does not
 * verify, or a handshake that fails, is result 0 before anything is sent,
 * and nothing ever falls back to clear text. TLS comes from Schannel and
 * crypt32 on Windows and from the system's OpenSSL (libssl.so.3) on Linux,
 * each loaded when first needed.
 */
#ifndef NIMBREL_H
#define NIMBREL_H

#include <stdint.h>

#ifdef _WIN32
#define NIMBREL_CALL __stdcall
#define NIMBREL_API
#else
#define NIMBREL_CALL
#define NIMBREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receives the percentage of a download received so far. It is called on the
 * thread that called download_file, from inside that call, once per piece
 * of at most 1023 bytes (the pieces that receives of that size would bring),
 * and never after download_file has returned.
 * It is called only when the response has a Content-Length (a chunked body
 * announces none); the value rises to 100, which comes twice at the end.
 */
typedef void(NIMBREL_CALL* nimbrel_progress_callback)(int32_t percent);

/*
 * ReturnedText: a text allocated by the library that belongs to the caller
 * from the moment the call returns. Release it with CoTaskMemFree on Windows
 * and with free() elsewhere. Null means there is no text (or, rarely, that
 * memory ran out).
 */

/* ChannelError: texts returned by get_latest_version in place of a version. */
#define NIMBREL_ERROR_ADDRESS "-100" /* the service host resolved to another address, or no socket */
#define NIMBREL_ERROR_EXCHANGE "-101" /* connect, proxy, TLS, send or receive failed, a stall, a reply over 10240 bytes or with bad framing */
#define NIMBREL_ERROR_START "-103"    /* no socket library, the host did not resolve, or the settings are missing or malformed */

/*
 * Asks the update service for the newest version of software soft_id used by
 * user uid. Returns the service's answer exactly as sent (no trimming), or one
 * of the ChannelError texts above. The caller frees the result.
 */
NIMBREL_API char* NIMBREL_CALL get_latest_version(const char* uid, const char* soft_id);

/*
 * Asks the update service whether current_version of soft_id is out of date.
 * Returns the download address of the newest version when it is, and null
 * when it is not, when the request failed or when the answer was not an
 * update answer. Writes "cur version:" and "now version:" lines to standard
 * output when an answer came. The caller frees the result.
 */
NIMBREL_API char* NIMBREL_CALL check_update(const char* uid, const char* soft_id, const char* current_version);

/* Results of download_file. */
#define NIMBREL_DOWNLOAD_OK 1                 /* the whole body is at the target path */
#define NIMBREL_DOWNLOAD_NOT_SENT 0           /* nothing was sent: bad address, file name or save path, no connection (or proxy) */
#define NIMBREL_DOWNLOAD_SEND_FAILED (-1)     /* connected, but sending the request failed */
#define NIMBREL_DOWNLOAD_FILE_FAILED (-2)     /* the file could not be created or written */
#define NIMBREL_DOWNLOAD_INCOMPLETE (-3)      /* not a complete success: status, coding, framing, short body, stall, redirect */
#define NIMBREL_DOWNLOAD_DIGEST_MISMATCH (-4) /* download_file_verified: the bytes do not have the digest asked for */
#define NIMBREL_DOWNLOAD_SIGNATURE_INVALID (-5) /* no valid signature by a key given, or (download_update) its statement names another file or is malformed */
#define NIMBREL_DOWNLOAD_NOT_NEWER (-6)       /* download_update: the signed release is not newer than current_version */
#define NIMBREL_DOWNLOAD_CANCELLED (-7)       /* download_update: the progress callback asked to stop */

/*
 * Fetches url over plain HTTP on port 80 (also for an https address, unless
 * the tls setting is on) and saves the body at save_path, which must not be
 * empty; a save_path ending
 * in '/' or '\' is a folder to which the file name of url (the last part of
 * its path, without query or fragment) is appended. A url with a user part
 * ("http://user:password@host/...") is refused before anything is sent: no
 * request ever carries credentials. A file name that a
 * Windows folder cannot hold is refused before anything is sent, on every
 * platform. The body is written to a new file of this call's own beside the
 * target (target + "." + 16 random hexadecimal digits + ".part", created
 * exclusively, never through an existing name or link) and only a complete
 * transfer renames it over the target: on every failure the target is left
 * as it was, and no other file is ever written or removed. A result of 1
 * survives a power cut: the file's data reaches the disk (fdatasync,
 * FlushFileBuffers) before the rename, and the rename before the call
 * returns (the folder synced after it; MOVEFILE_WRITE_THROUGH on Windows).
 * A sync that fails is -2 with the partial file removed (one of the folder
 * after the rename: -2 with the new file already at the target). A call
 * cut short by a power cut leaves the old target whole, and at most its
 * partial file beside it. progress may be
 * null; with a Content-Length it gets the percentage after every piece, and
 * the last one once more at the end; a chunked body (decoded as it is saved)
 * or one that runs to the close has no announced length and gets no call.
 * Interim 1xx responses are skipped; a 206 is not the whole file (-3).
 *
 * Redirects: a 301, 302, 303, 307 or 308 with a Location (absolute, or
 * relative and resolved against the address being fetched) leads to the
 * next hop, at most 10 in one call. Each hop is fetched as url is (the same
 * request lines, port rule, address checks, stall rule and proxy, the proxy
 * chosen anew for the hop's host); a redirect's own body is neither saved
 * nor reported. A redirect from http to https is followed only with tls on
 * (then over TLS, the certificate checked); one from https to http, to any
 * other scheme, to https while tls is not on, or an 11th one is -3, and so
 * is every failure of a hop after the first (its own failure text on
 * standard output). The file name for a folder save_path, and the port
 * line, come from url itself. The queries follow no redirect.
 *
 * A request's target (the whole address through a proxy) may be up to 8000
 * bytes; a longer one is refused before anything is sent, or is -3 for a
 * redirect.
 *
 * Resumes: when the connection breaks after body bytes arrived (closed
 * before the Content-Length, reset, or a receive failure; a stall is not
 * retried) and the response carried Accept-Ranges: bytes and a strong
 * validator (a strong ETag; or, with no ETag at all, a Last-Modified at
 * least 60 seconds before its Date), the same request is sent again by the
 * same route with Range: bytes=N- and If-Range. A 206 whose Content-Range
 * starts at N and names the same total, and whose ETag and Last-Modified,
 * each where it has one, are the first response's, with at least one of
 * them there, continues the same partial file; a 200 starts the body over; anything
 * else, or a resume that brings no new bytes, is -3, and so is a sixth
 * break. A chunked response, or one without those fields, is not resumed.
 * progress never falls: across a resume it keeps rising against the first
 * Content-Length, and after a start-over it is not called until its value
 * passes the last one reported.
 *
 * Writes diagnostic lines to standard output. Returns one of the
 * NIMBREL_DOWNLOAD_ values.
 */
NIMBREL_API int32_t NIMBREL_CALL download_file(const char* url, const char* save_path,
                                               nimbrel_progress_callback progress);

/*
 * The same as download_file, and the file replaces the target only when the
 * SHA-256 digest of the saved bytes equals sha256_hex: 64 hexadecimal digits,
 * in either case. The digest is computed while the body is written. A
 * mismatch gives NIMBREL_DOWNLOAD_DIGEST_MISMATCH (-4) with the old target
 * kept; a sha256_hex that is not 64 hexadecimal digits is refused before
 * anything is sent (NIMBREL_DOWNLOAD_NOT_SENT). Every other result is
 * download_file's. Give the digest the update's publisher states, taken over
 * a channel the download does not depend on.
 */
NIMBREL_API int32_t NIMBREL_CALL download_file_verified(const char* url, const char* save_path,
                                                        const char* sha256_hex,
                                                        nimbrel_progress_callback progress);

/*
 * The same as download_file, and the file replaces the target only when it
 * carries a valid signature by public_key: a detached minisign signature
 * beside it, at url with ".minisig" after its path ("/" where it has none),
 * before any query or fragment, as `minisign -Sm FILE` makes it.
 *
 * public_key is the key as `minisign -G` writes it: its base64 line alone
 * ("RW..."), or the whole text of the .pub file (its "untrusted comment:"
 * line, then that line), with LF or CR LF line ends; or up to 8 such keys,
 * one after the other (blank lines and "untrusted comment:" lines between
 * them are skipped), for a publisher's key changeover: the signature's key
 * id picks the key, and a signature by any of them passes. A key that does
 * not decode to an Ed25519 key minisign can use refuses the call before
 * anything is sent (NIMBREL_DOWNLOAD_NOT_SENT). Compile the keys into the
 * application: a key that is read from a file beside it protects no more
 * than that file.
 *
 * The signature is fetched first, by the same rules as the file (redirects,
 * TLS, proxy, the stall rule), and held in memory: at most 8192 bytes. It is
 * read as `minisign -V` reads it (CR LF line ends, no final line end, lines
 * after the fourth ignored); both its algorithms are taken: "ED" (over the
 * file's BLAKE2b-512, minisign's default) and "Ed" (over the file itself,
 * `minisign -l`). Ed25519 is verified strictly: S below the group order, the
 * key's encoding canonical, neither the key nor R of small order. The file's
 * signature and the global signature over the trusted comment must both
 * verify. A signature file that is not there (404 or 410), longer than 8192
 * bytes or malformed, by another key, or either signature that does not
 * verify gives NIMBREL_DOWNLOAD_SIGNATURE_INVALID (-5): the target stays as
 * it was and nothing is left beside it. A fetch of the signature that fails
 * for another reason (no connection, a 407 that stands, any other status,
 * a stall, a redirect not followed) gives what download_file gives for that
 * failure. A signature that cannot be the key's ends the call before the
 * file is asked for. Every other result is download_file's; progress is
 * called for the file's body only.
 */
NIMBREL_API int32_t NIMBREL_CALL download_file_signed(const char* url, const char* save_path,
                                                      const char* public_key,
                                                      nimbrel_progress_callback progress);

/*
 * download_update's progress: the bytes of the update received so far and
 * its whole size (its statement's), on the thread that called
 * download_update, from inside that call: after every receive of the body,
 * and once more when it is all in. received never falls. context is the
 * caller's, passed as it was given. Returning anything but 0 cancels the
 * download: NIMBREL_DOWNLOAD_CANCELLED, the target as it was, nothing left.
 */
typedef int32_t(NIMBREL_CALL* nimbrel_update_progress)(void* context, uint64_t received, uint64_t total);

/*
 * Downloads a release of the application and saves it at save_path only
 * when its publisher signed it, and signed it as this release: the file's
 * minisign signature (at url with ".minisig" after its path, as for
 * download_file_signed) must be by one of public_keys, and its trusted
 * comment must be the release's statement, as
 *   minisign -Sm app-2.1.0.exe -t "file:app-2.1.0.exe version:2.1.0 size:N"
 * writes it: fields name:value separated by spaces or tabs, among them
 * file (the file's name), version (at most 31 characters) and size (its
 * exact length in bytes), each once; other fields are ignored. The call
 * requires, before the file is asked for:
 *  - the three fields, well formed (else NIMBREL_DOWNLOAD_SIGNATURE_INVALID);
 *  - file equal to the last segment of url's path, percent-decoded (the
 *    caller's url, not a redirect's), else NIMBREL_DOWNLOAD_SIGNATURE_INVALID;
 *  - version newer than current_version as check_update compares them, else
 *    NIMBREL_DOWNLOAD_NOT_NEWER: an older or equal release replayed at the
 *    address of a newer one is refused;
 * and of the body: exactly size bytes (a Content-Length that differs fails
 * before the body is read, and a body without one fails at the byte past
 * size: NIMBREL_DOWNLOAD_INCOMPLETE). A resume keeps size as the total.
 *
 * url is an ASCII address. An https:// one is always fetched over TLS,
 * the certificate checked, whatever the tls setting says; a port written
 * in the address ("http://host:8080/...", "https://host:8443/...") is the
 * port connected to, and the Host line names the authority as written.
 * Redirects follow download_file's rules with tls on (never from https to
 * http). Proxies, the stall rule, resumes, long addresses and the partial
 * file are download_file's. save_path is UTF-8 (on Windows it is opened
 * through the wide file functions, so any user name's folder can be named);
 * a save_path ending in '/' or '' is a folder, to which the address's file
 * name (percent-decoded) is appended. public_keys is as for
 * download_file_signed. progress may be null.
 *
 * Where save_path's target already holds a file (the installed release),
 * that file is the base of a patch, asked for first: at url with
 * ".patch-" + the first 16 hexadecimal digits of the file's BLAKE2b-512 +
 * ".zst" after its path, before any query (what
 * `zstd --long=31 --patch-from=OLD NEW -o PATCH` writes, named by
 * `b2sum OLD | cut -c1-16`), by the same rules as the file. The release
 * is rebuilt from it beside the target (the installed file copied first,
 * so that nothing that writes it meanwhile changes what is patched; the
 * copy and the rebuilt file are mapped, not read into the heap) and must
 * then have the statement's size and pass the signature before it replaces
 * the target. No patch (404, 410), or one that fails in any way (it does
 * not come whole, is longer than the release, does not decode, rebuilds
 * the wrong bytes), is said in a trace line ("patch not taken: ...") and
 * the whole file is downloaded in the same call, as without an installed
 * file: only its failure is the call's result. progress hears the rebuilt
 * bytes as they are written; after a fallback it hears nothing until the
 * whole file passes what it last heard. A cancel during the rebuild is
 * NIMBREL_DOWNLOAD_CANCELLED.
 *
 * Returns one of the NIMBREL_DOWNLOAD_ values: 1 only when the signed
 * release replaced the target.
 */
NIMBREL_API int32_t NIMBREL_CALL download_update(const char* url, const char* save_path, const char* public_keys,
                                                 const char* current_version, nimbrel_update_progress progress,
                                                 void* context);

/*
 * The calling thread's last call of this library, in words: an empty text
 * after a success (and after check_update's "up to date"), else one English
 * sentence (ASCII but for a path, which is as the call gave it) with the facts a person needs to act: the host and its
 * status line ("files.example.com answered 404 Not Found"), the stall, the
 * proxy and the sign-in schemes tried, the certificate's fault, the
 * signature's address and key, the file that could not be written. It never
 * holds a credential, a token or the token secret, nor an address's query.
 * The text belongs to the library and stays valid until the calling thread
 * calls the library again; each thread has its own. Never null. The trace
 * lines on standard output are as they always were.
 */
NIMBREL_API const char* NIMBREL_CALL nimbrel_last_failure(void);

/*
 * What a result means, in one English sentence: the NIMBREL_DOWNLOAD_
 * values and the numbers of the ChannelError texts (-100, -101, -103). A
 * text that says so for any other number; never null. The text is static.
 */
NIMBREL_API const char* NIMBREL_CALL nimbrel_result_text(int32_t result);

#ifdef __cplusplus
}
#endif

#endif /* NIMBREL_H */
