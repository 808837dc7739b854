# zstd's decoder, for the patches download_update takes: natively Debian's
# own static libzstd (libzstd-dev); for the DLLs the same library built here
# with the mingw toolchain from Debian's source package of it, which
# scripts/lib/fetch-zstd-source unpacks into build/zstd-source. Either way it
# is linked in: the library needs nothing more at run time, and the DLLs'
# import tables stay as they are. Decoding only; no assembly, no legacy
# formats, no threads. Defines the target nimbrel_zstd.
if(TARGET nimbrel_zstd)
  return()
endif()
if(WIN32)
  set(NIMBREL_ZSTD_SOURCE ${NIMBREL_SOURCE_ROOT}/build/zstd-source/lib CACHE PATH "zstd's lib folder, from Debian's source package")
  if(NOT EXISTS ${NIMBREL_ZSTD_SOURCE}/zstd.h)
    message(FATAL_ERROR "zstd's source is not at ${NIMBREL_ZSTD_SOURCE}: run scripts/bootstrap (scripts/lib/fetch-zstd-source)")
  endif()
  set(zstd ${NIMBREL_ZSTD_SOURCE})
  add_library(nimbrel_zstd STATIC
    ${zstd}/common/debug.c ${zstd}/common/entropy_common.c ${zstd}/common/error_private.c
    ${zstd}/common/fse_decompress.c ${zstd}/common/xxhash.c ${zstd}/common/zstd_common.c
    ${zstd}/decompress/huf_decompress.c ${zstd}/decompress/zstd_ddict.c ${zstd}/decompress/zstd_decompress.c
    ${zstd}/decompress/zstd_decompress_block.c)
  target_compile_definitions(nimbrel_zstd PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DEBUGLEVEL=0)
  # Its own code, as its authors ship it: not held to this project's warnings.
  target_compile_options(nimbrel_zstd PRIVATE -w -O2)
  target_include_directories(nimbrel_zstd SYSTEM PUBLIC ${zstd})
else()
  find_path(NIMBREL_ZSTD_INCLUDE zstd.h REQUIRED)
  find_library(NIMBREL_ZSTD_ARCHIVE NAMES libzstd.a REQUIRED)
  add_library(nimbrel_zstd STATIC IMPORTED)
  set_target_properties(nimbrel_zstd PROPERTIES IMPORTED_LOCATION ${NIMBREL_ZSTD_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES ${NIMBREL_ZSTD_INCLUDE})
endif()
