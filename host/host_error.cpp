// host_error.cpp: a failed command's report on stderr.
#include "host/host_error.h"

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
