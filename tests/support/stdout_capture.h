// Collects what the process writes to standard output while it lives.
#pragma once

#include <string>

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();  // everything written so far

private:
    int saved_ = -1;
    std::string path_;
};
