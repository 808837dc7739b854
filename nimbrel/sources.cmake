# The library's sources, for the library's own build and the fuzz targets'.
# NIMBREL_SOURCE_ROOT is the project's root folder.
if(NOT DEFINED NIMBREL_SOURCE_ROOT)
  get_filename_component(NIMBREL_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
set(NIMBREL_SOURCES
  ${NIMBREL_SOURCE_ROOT}/nimbrel/base64.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/console_texts.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/blake2b.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/ed25519.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/md5.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/sha256.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/sha256_x86.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/sha512.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download_address.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download_body.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download_hops.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download_patch.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download_result.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/download_resume.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/exports.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/failure.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/failure_sentences.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/http_date.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/http_message.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/latest_version.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/minisign.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/attempts.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/authority.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/connection.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/message_stream.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/proxy_tunnel.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/socket_stream.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/stall_watch.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/partial_file.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/patch_rebuild.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/proxy.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/proxy_address.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/proxy_sign_in.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/query_address.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/response_reader.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/returned_text.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/runtime_release.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/service_channel.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/settings.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/signature_fetch.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/statement.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/token.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/update_check.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/url_reference.cpp)
if(WIN32)
  list(APPEND NIMBREL_SOURCES ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/win/platform_win.cpp
    ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/win/file_view_win.cpp
    ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/win/security_sspi.cpp
    ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/win/tls_schannel.cpp)
else()
  list(APPEND NIMBREL_SOURCES ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/posix/platform_posix.cpp
    ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/posix/file_view_posix.cpp
    ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/posix/security_gssapi.cpp
    ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/posix/tls_openssl.cpp)
endif()
# The sources whose code differs in the tests' build of the library (they
# hold its hooks); every other source is compiled once for both builds.
set(NIMBREL_HOOKED_SOURCES
  ${NIMBREL_SOURCE_ROOT}/nimbrel/crypto/sha256.cpp
  ${NIMBREL_SOURCE_ROOT}/nimbrel/net/stall_watch.cpp)
if(NOT WIN32)
  list(APPEND NIMBREL_HOOKED_SOURCES ${NIMBREL_SOURCE_ROOT}/nimbrel/platform/posix/platform_posix.cpp)
endif()
set(NIMBREL_UNHOOKED_SOURCES ${NIMBREL_SOURCES})
list(REMOVE_ITEM NIMBREL_UNHOOKED_SOURCES ${NIMBREL_HOOKED_SOURCES})
