/*
 * Runs body in a forked child whose standard output goes into a pipe, and returns that output
 * along with the exit status. stdout is flushed before the fork so that buffered text is not
 * written twice.
 */
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace child {

Outcome run(const std::function<int()>& body) {
    Outcome outcome;
    std::fflush(stdout);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return outcome;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[1]);
        int result = body();
        std::fflush(stdout);
        _exit(result);
    }
    // The parent's copy of the write end must be closed, or read would never see end of file.
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

}  // namespace child
