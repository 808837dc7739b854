/* The reference the library is measured against: the same fixed design
 * written as plainly as possible.
 *
 *   minimal_client download HOST PATH SAVE_PATH
 *   minimal_client latest HOST ADDRESS_TARGET COUNT
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Every progress report increments this count and overwrites last_percent; main prints both after
   a download. */
static long progress_calls;
static int last_percent;
static void on_progress(int percent) {
    ++progress_calls;
    last_percent = percent;
}

/* Resolves host with gethostbyname, takes the first IPv4 address listed and connects a TCP socket
   to port 80. Returns the socket, or -1 when resolution or connecting fails. */
static int connect_to(const char* host) {
    struct hostent* resolved = gethostbyname(host);
    if (resolved == NULL) return -1;
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(80);
    memcpy(&peer.sin_addr, resolved->h_addr_list[0], sizeof peer.sin_addr);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr*)&peer, sizeof peer) != 0) return -1;
    return s;
}

/* Returns 0 when no connection is made, -1 when the request is not sent whole, and 1 once the
   response has been read to its end and the body written to save_path. */
static int download(const char* host, const char* path, const char* save_path) {
    int s = connect_to(host);
    if (s < 0) return 0;
    char request[1024];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: %s:80\r\nConnection: close\r\n\r\n", path, host);
    if (send(s, request, (size_t)length, 0) != length) return -1;
    FILE* file = fopen(save_path, "wb+");
    char header[65536];
    size_t used = 0;
    /* line counts the non-CR bytes on the current header line. A newline arriving while line is 0
       is the blank line that ends the headers. Reading one byte at a time lets the loop stop
       exactly there, before any body bytes. */
    int line = 0;
    char byte;
    while (used < sizeof header - 1 && recv(s, &byte, 1, 0) == 1) {
        header[used++] = byte;
        if (byte == '\n') {
            if (line == 0) break;
            line = 0;
        } else if (byte != '\r') {
            ++line;
        }
    }
    header[used] = '\0';
    double total = 0, body = 0;
    const char* field = strstr(header, "Content-Length:");
    /* field + 16 skips the 15 characters of "Content-Length:" and the space after them: for
       "Content-Length: 2048", strtod reads 2048. Without the field, body stays 0 and no progress
       is reported. */
    if (field != NULL) body = strtod(field + 16, NULL);
    char piece[1024];
    for (;;) {
        ssize_t n = recv(s, piece, 1023, 0);
        if (n < 0) break;
        total += (double)n;
        /* The percentage is truncated: with body 2048, a first piece of 1023 bytes reports 49. The
           final zero-byte receive also reports, repeating the last percentage before the loop
           ends. */
        if (body > 0) on_progress((int)(total / body * 100.0));
        if (n == 0) break;
        fwrite(piece, 1, (size_t)n, file);
    }
    fflush(file);
    fclose(file);
    close(s);
    return 1;
}

static int latest(const char* host, const char* target) {
    int s = connect_to(host);
    if (s < 0) return 0;
    char request[2048];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", target, host);
    if (send(s, request, (size_t)length, 0) != length) return 0;
    char reply[10240];
    size_t received = 0;
    ssize_t n;
    while (received < sizeof reply && (n = recv(s, reply + received, sizeof reply - received, 0)) > 0) received += (size_t)n;
    close(s);
    return received > 0;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Process CPU seconds, user and system time added together. */
static double cpu(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    double started = now(), cpu_started = cpu();
    if (argc == 5 && strcmp(argv[1], "download") == 0) {
        int result = download(argv[2], argv[3], argv[4]);
        printf("result: %d calls: %ld last: %d\n", result, progress_calls, last_percent);
        printf("elapsed: %.6f cpu: %.6f\n", now() - started, cpu() - cpu_started);
        return result == 1 ? 0 : 1;
    }
    if (argc == 5 && strcmp(argv[1], "latest") == 0) {
        /* Each request uses a new connection. The exit status is 0 only when every one of the
           COUNT requests received some reply. */
        long count = atol(argv[4]), answered = 0;
        for (long i = 0; i < count; ++i) answered += latest(argv[2], argv[3]);
        printf("answered: %ld\n", answered);
        printf("elapsed: %.6f cpu: %.6f\n", now() - started, cpu() - cpu_started);
        return answered == count ? 0 : 1;
    }
    fprintf(stderr, "usage: minimal_client download HOST PATH SAVE_PATH | latest HOST TARGET COUNT\n");
    return 2;
}
