// manual.h: the manual page and the bash completion, written from the
// program's own command tree, so that neither can fall behind the options
// that the parser accepts.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

// The page: page_template with @VERSION@, @SYNOPSIS@ and @COMMANDS@
// replaced by the version, a synopsis line per command, and a section per
// command with its description, arguments and options. Hidden options
// (those of no group) are left out, as --help leaves them out.
std::string manual_page(const CLI::App& app, const std::string& page_template,
                        const std::string& version);

// A bash completion script for the program: subcommands, each command's
// options, and files or directories where an option or argument names one.
std::string manual_bash_completion(const CLI::App& app);

// `korvel --manual page TEMPLATE OUT` or `korvel --manual bash-completion
// OUT`, run at build time; argv[1] is "--manual". Writes OUT whole or not
// at all, and returns the exit status.
int manual_main(const CLI::App& app, const std::string& version, int argc, char** argv);
