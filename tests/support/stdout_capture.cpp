#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "file_text.h"
#include "test_folder.h"

StdoutCapture::StdoutCapture() {
    static int serial = 0;
    path_ = test_folder() + "stdout-" + std::to_string(serial++);
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int file = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    unlink(path_.c_str());
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    return read_file(path_);
}
