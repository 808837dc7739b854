/*
 * Points a stdio stream's descriptor at a file in the test folder while the object lives, then
 * restores the saved descriptor and deletes the file; text() reads the file back.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "file_text.h"
#include "test_folder.h"

StdoutCapture::StdoutCapture(std::FILE* stream) : stream_(stream) {
    static int serial = 0;
    path_ = test_folder() + "stdout-" + std::to_string(serial++);
    // Flushed first, so output buffered before the capture still goes to the old destination.
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    int file = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Replacing the descriptor itself catches writes that bypass this FILE but use the same
    // descriptor.
    dup2(file, fileno(stream_));
    close(file);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    unlink(path_.c_str());
}

std::string StdoutCapture::text() {
    std::fflush(stream_);
    return read_file(path_);
}
