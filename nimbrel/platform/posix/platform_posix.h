// The Windows names the library uses, supplied on POSIX over BSD sockets and
// malloc. Only what the library needs; the counters let tests prove that every
// call releases what it took.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

using SOCKET = int;
using FileHandle = int;
constexpr FileHandle kNoFile = -1;
using WORD = std::uint16_t;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

#define MAKEWORD(low, high) \
    static_cast<WORD>((static_cast<unsigned>(low) & 0xff) | ((static_cast<unsigned>(high) & 0xff) << 8))

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

int WSAStartup(WORD requested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
int closesocket(SOCKET s);

void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* block);

#ifdef NIMBREL_TEST_HOOKS
// In the tests' build of the library only.
namespace nimbrel::shim {

struct Counters {
    long startups;      // successful WSAStartup calls
    long cleanups;      // WSACleanup calls
    long open_sockets;  // sockets made and not yet closed
    long sockets_made;  // every socket ever made
};

Counters counters();

// Test hooks: the next n calls fail as the platform would report it.
void fail_next_startups(int n);
void fail_next_sockets(int n);
void fail_next_sends(int n);
void fail_next_syncs(int n);         // a file's data synced (fdatasync)
void fail_next_folder_syncs(int n);  // a folder synced after a rename

// The next random_suffix calls (times of them) give this text instead of random digits.
void force_next_suffix(const char* suffix, int times = 1);

// When set, CoTaskMemAlloc asks it first and fails when it says no.
void set_allocation_gate(bool (*allows_allocation)());

}  // namespace nimbrel::shim
#endif
