// host_error.cpp: a failed command's report on stderr.
#include "host/host_error.h"

#include <cstring>
#include <iostream>
#include <sstream>

int host_report(const char* command, const HostError& error)
{
    std::istringstream lines(error.message);
    std::string line;
    while (std::getline(lines, line))
        std::cerr << "korvel " << command << ": " << line << "\n";
    return error.exit_status;
}

std::string host_errno_text(int error)
{
    // The GNU form: the result is the message, in buffer or a constant one.
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);
}
