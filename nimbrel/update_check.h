// check_update's steps and the version comparison it decides with.
#pragma once

#include <cstddef>
#include <string>

namespace nimbrel {

constexpr std::size_t kVersionTextSize = 32;  // newest version and each compared component, with NUL

// -1 when a is older than b, 1 when newer, 0 otherwise. Components are read as
// integers while both rests still hold a ".", then the rests as decimals.
int compare_versions(const char* a, const char* b);

// The integer rule for a component: atoi's reading, clamped to 32 bits.
int component_value(const char* text);

// The decimal rule for a rest: atof's reading.
double rest_value(const char* text);

// Splits an update answer at its first "~" and decides. Writes the two trace
// lines when the answer holds a "~". True, with address set, when current is
// older than the newest version the answer names.
bool decide_update(const std::string& answer, const char* current_version, std::string& address);

// Sends the update query and decides as above; false also when the request failed.
bool check_for_update(const char* uid, const char* soft_id, const char* current_version,
                      std::string& address);

}  // namespace nimbrel
