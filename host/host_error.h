// host_error.h: what a host command reports when it fails, and how.
#pragma once

#include <string>

// What went wrong, and the exit status it earns: 2 for a bad request of
// the user's, 1 for a failure at run time.
struct HostError {
    int exit_status = 0;
    std::string message;
};

// Prints each line of the error to stderr as "korvel COMMAND: line" and
// returns its exit status.
int host_report(const char* command, const HostError& error);

// The text that strerror gives for an errno value. Safe on any thread: the
// host runs many, and strerror may share one buffer among them.
std::string host_errno_text(int error);
