// The one folder a test process writes its files in, ending in "/": made on
// first use, under the test's temporary folder and named after the process
// (ctest runs tests side by side), and removed with all it holds when the
// process's tests end, whether they passed or not.
#pragma once

#include <string>

const std::string& test_folder();
