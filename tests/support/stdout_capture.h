// Collects what the process writes to standard output (or to standard
// error, given stderr) while it lives.
#pragma once

#include <cstdio>
#include <string>

class StdoutCapture {
public:
    explicit StdoutCapture(std::FILE* stream = stdout);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();  // everything written so far

private:
    std::FILE* stream_;
    int saved_ = -1;
    std::string path_;
};
