/*
 * Pulls in the Winsock and Windows headers in the order Winsock needs, sets a default _WIN32_WINNT
 * only when the build gives none, and makes a Windows HANDLE the file handle type, with
 * INVALID_HANDLE_VALUE standing for no file.
 */
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>

using FileHandle = HANDLE;
const FileHandle kNoFile = INVALID_HANDLE_VALUE;
