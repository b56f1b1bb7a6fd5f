// manual.cpp: the manual page and the bash completion from the command tree.
//
// Both walk the same tree that parses the command line, so an option added
// to a command is in its page section and its completions the next time the
// program is built, with no list to keep beside it.
#include "host/manual.h"

#include "host/host_error.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

// One command of the tree, with the names that lead to it ("ctl list"; empty
// for the program itself).
struct ManualCommand {
    // Points into the caller's tree and owns nothing, so a list of these must not outlive the
    // CLI::App it was collected from.
    const CLI::App* app;
    std::string path;
};

// The command's visible subcommands, as --help lists them.
std::vector<const CLI::App*> manual_subcommands(const CLI::App* app)
{
    // A command put in the empty group is hidden. The walks below descend through this filter, so
    // whatever lies under a hidden command is left out of the page and the completion too.
    return app->get_subcommands(
        [](const CLI::App* candidate) { return !candidate->get_group().empty(); });
}

// Walks depth first and appends a command before its subcommands, so sections come out parent
// first. The program has path "", its subcommand ctl gets "ctl" with no leading space, and list
// below that gets "ctl list".
void manual_collect(const CLI::App* app, const std::string& path,
                    std::vector<ManualCommand>* commands)
{
    commands->push_back(ManualCommand{app, path});
    for (const CLI::App* sub : manual_subcommands(app))
        manual_collect(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(),
                       commands);
}

std::vector<ManualCommand> manual_commands(const CLI::App& app)
{
    std::vector<ManualCommand> commands;
    manual_collect(&app, "", &commands);
    return commands;
}

// The command's visible options (positional false) or arguments (true).
std::vector<const CLI::Option*> manual_options(const CLI::App* app, bool positional)
{
    // CLI11 calls an option positional when it has a positional name, so one declared with both
    // flags and such a name is listed among the arguments.
    return app->get_options([positional](const CLI::Option* option) {
        return option->get_positional() == positional && !option->get_group().empty();
    });
}

bool manual_has_subcommands(const CLI::App* app)
{
    return !manual_subcommands(app).empty();
}

bool manual_takes_value(const CLI::Option* option)
{
    // A plain flag expects no values, so its minimum is 0. An option whose value may be left out
    // also has minimum 0 and is shown and completed like a flag.
    return option->get_expected_min() > 0;
}

// What the value or argument is called: its type name without the
// validator's words ("SECONDS", not "SECONDS:FLOAT in [0 - 86400]"), or
// for an argument without one, its own name.
std::string manual_value_name(const CLI::Option* option)
{
    std::string name = option->get_type_name();
    // CLI11 appends a validator's description after a colon. The cut comes before the empty test
    // because an option with a validator but no type name reads ":..." and must still reach the
    // fallback.
    size_t colon = name.find(':');
    if (colon != std::string::npos)
        name.resize(colon);
    if (name.empty())
        name = option->get_positional() ? option->get_name() : "VALUE";
    return name;
}

std::vector<std::string> manual_flag_names(const CLI::Option* option)
{
    // Short names go first and long ones last, so callers that take back() get a long name when
    // there is one and a short name otherwise.
    std::vector<std::string> names;
    for (const std::string& name : option->get_snames())
        names.push_back("-" + name);
    for (const std::string& name : option->get_lnames())
        names.push_back("--" + name);
    return names;
}

// A name set in roff, minus signs escaped so that it reads as typed. No
// hyphenation mark: in the synopsis a name follows a bracket, and a mark
// there would let the line break inside the name.
std::string manual_roff_name(const std::string& name)
{
    std::string out;
    // For example, "dry-run" becomes "dry\-run". Backslashes pass through unchanged here, unlike
    // in manual_roff.
    for (char c : name)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// Text set in roff: backslashes and minus signs escaped, so that an option
// reads as typed; words that name options, variables or paths never
// hyphenated; and no line taken for a request.
std::string manual_roff(const std::string& text)
{
    std::string out;
    size_t start = 0;
    // Goes word by word, keeping the separators: two spaces in a row give an empty word between
    // them and both spaces survive. For example, "use --json" becomes "use \%\-\-json". After the
    // last word, start is one past the size and the loop ends.
    while (start < text.size()) {
        size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(start, end - start);
        // In roff, \% in front of a word forbids hyphenating it.
        if (word.find_first_of("-$_/") != std::string::npos)
            out += "\\%";
        for (char c : word) {
            if (c == '\\')
                out += "\\e";
            else if (c == '-')
                out += "\\-";
            else
                out += c;
        }
        // A newline in the text starts a new roff line, where a leading dot or quote would be read
        // as a request. The zero-width \& takes the first column instead, so ".b" on a second line
        // prints as text.
        if (end < text.size())
            out += text[end] == '\n' ? "\n\\&" : " ";
        start = end + 1;
    }
    // The same guard for the first line, since callers put this text at the start of an output
    // line. A first word that got \% already begins with a backslash and needs none.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

std::string manual_argument_words(const CLI::Option* option)
{
    // The result begins with a font escape, so it can stand at the start of a line without being
    // taken for a request.
    std::string words = "\\fI" + manual_roff_name(manual_value_name(option)) + "\\fR";
    // The count is the values per use times the uses expected, so an argument taking several files
    // reads FILE..., and one taking a fixed pair gets the dots as well.
    if (option->get_items_expected_max() > 1)
        words += "\\&...";
    return words;
}

// One synopsis entry: `korvel ctl [--root DIR] [--wait SECONDS] list [--json] [--table]`.
void manual_synopsis_line(const std::vector<const CLI::App*>& chain, std::ostringstream& out)
{
    out << ".SY korvel\n";
    // The chain runs from the program down to the command shown. Level 0 prints no name because
    // .SY has already set it; the deeper levels add their name in bold, then their own options and
    // arguments.
    for (size_t level = 0; level < chain.size(); ++level) {
        const CLI::App* app = chain[level];
        if (level != 0)
            out << ".B " << manual_roff_name(app->get_name()) << "\n";
        // The program's own options (--version) stand alone, on its line.
        if (level == 0 && chain.size() > 1)
            continue;
        for (const CLI::Option* option : manual_options(app, false)) {
            // The help option is left out of the synopsis to keep it short; manual_command_section
            // still lists it.
            if (option == app->get_help_ptr())
                continue;
            // .OP sets the brackets itself, so the name and value are passed bare. Arguments have
            // no such macro, and the loop below writes their brackets by hand.
            out << ".OP " << manual_roff_name(manual_flag_names(option).back());
            if (manual_takes_value(option))
                out << " " << manual_roff_name(manual_value_name(option));
            out << "\n";
        }
        for (const CLI::Option* option : manual_options(app, true)) {
            if (option->get_required())
                out << manual_argument_words(option) << "\n";
            else
                out << "[" << manual_argument_words(option) << "]\n";
        }
    }
    // Holds just for the program's own line, since manual_synopsis gives no line to a deeper
    // command that has subcommands.
    if (manual_has_subcommands(chain.back()))
        out << ".I COMMAND\n";
    out << ".YS\n";
}

void manual_synopsis(const CLI::App* app, std::vector<const CLI::App*>* chain,
                     std::ostringstream& out)
{
    // One chain is shared by the whole recursion, so this push must be matched by the pop at the
    // end. Otherwise the next sibling's synopsis would carry this command's name and options.
    chain->push_back(app);
    // The program itself, with its own options; then every command that
    // does something, with the options of the commands above it.
    if (chain->size() == 1 || !manual_has_subcommands(app))
        manual_synopsis_line(*chain, out);
    for (const CLI::App* sub : manual_subcommands(app))
        manual_synopsis(sub, chain, out);
    chain->pop_back();
}

void manual_command_section(const ManualCommand& command, std::ostringstream& out)
{
    const CLI::App* app = command.app;
    // The quotes make the heading a single macro argument although the path contains spaces.
    out << ".SS \"korvel" << (command.path.empty() ? "" : " " + manual_roff(command.path))
        << "\"\n";
    // The full stop is added here and after the option descriptions below, so a description that
    // ends in one would print two.
    out << manual_roff(app->get_description()) << ".\n";
    for (const CLI::Option* option : manual_options(app, true))
        out << ".TP\n"
            << manual_argument_words(option) << "\n"
            << manual_roff(option->get_description()) << ".\n";
    for (const CLI::Option* option : manual_options(app, false)) {
        // .TP takes the next line as the tag and what follows as the indented body. The names and
        // the value therefore stay on one line, such as "-o, --out FILE", and the newline before
        // the description ends the tag.
        out << ".TP\n";
        std::string separator;
        for (const std::string& name : manual_flag_names(option)) {
            out << separator << "\\fB" << manual_roff(name) << "\\fR";
            separator = ", ";
        }
        if (manual_takes_value(option))
            out << " " << manual_argument_words(option);
        out << "\n" << manual_roff(option->get_description()) << ".";
        // Stays on the description's line and so continues the same paragraph. An option with no
        // recorded default gets no sentence.
        if (!option->get_default_str().empty())
            out << " Default: " << manual_roff(option->get_default_str()) << ".";
        for (const CLI::Option* excluded : option->get_excludes())
            out << " Not with \\fB" << manual_roff(manual_flag_names(excluded).back()) << "\\fR.";
        out << "\n";
    }
}

// "file", "dir" or "word": what completes a value or an argument.
std::string manual_value_kind(const CLI::Option* option)
{
    // The type name given to an option decides how it completes: OUTFILE gives file and DIR gives
    // dir, while a name such as SECONDS gives word, for which the script offers nothing. FILE is
    // tested first and wins in a name that holds both.
    std::string name = manual_value_name(option);
    if (name.find("FILE") != std::string::npos || name == "CAPTURE")
        return "file";
    if (name.find("DIR") != std::string::npos)
        return "dir";
    return "word";
}

std::string manual_join(const std::vector<std::string>& words)
{
    std::string joined;
    // The space goes in front of a word once something is already there, so the result has none at
    // either end.
    for (const std::string& word : words)
        joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

bool manual_write_file(const std::string& path, const std::string& text)
{
    // The temporary sits beside the target so that the rename stays within one file system. The
    // target keeps its old content until the new text is written.
    std::string temporary = path + ".tmp";
    {
        // Truncating discards whatever an earlier run left under the temporary name. The enclosing
        // block closes the file before it is renamed.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // Pushes the buffered text out now, so that a write error shows in the test below. Left to
        // the destructor, it would go unreported.
        file.flush();
        if (!file) {
            std::cerr << "korvel: cannot write " << temporary << ": " << host_errno_text(errno)
                      << "\n";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "korvel: cannot rename " << temporary << " to " << path << ": "
                  << host_errno_text(errno) << "\n";
        return false;
    }
    return true;
}

}  // namespace

std::string manual_page(const CLI::App& app, const std::string& page_template,
                        const std::string& version)
{
    std::ostringstream synopsis;
    std::vector<const CLI::App*> chain;
    manual_synopsis(&app, &chain, synopsis);
    std::ostringstream commands;
    for (const ManualCommand& command : manual_commands(app))
        manual_command_section(command, commands);

    // The fills are applied in this order to one growing page. The version goes first, so a
    // version mark inside a command's description is not replaced. The other two marks include
    // their newline because the text put in their place ends with its own.
    const std::pair<std::string, std::string> fills[] = {
        {"@VERSION@", manual_roff(version)},
        {"@SYNOPSIS@\n", synopsis.str()},
        {"@COMMANDS@\n", commands.str()},
    };
    std::string page = page_template;
    for (const auto& [mark, text] : fills) {
        // Fills the first occurrence of a mark. A mark the template lacks is passed over without
        // an error.
        size_t at = page.find(mark);
        if (at != std::string::npos)
            page.replace(at, mark.size(), text);
    }
    return page;
}

std::string manual_bash_completion(const CLI::App& app)
{
    std::ostringstream nodes;
    std::ostringstream values;
    // Builds the rows of two shell case statements in one walk: nodes is keyed by command path,
    // values by path and option. The program's own path is empty, so its rows are keyed "" and
    // ":--name".
    for (const ManualCommand& command : manual_commands(app)) {
        std::vector<std::string> subcommands;
        for (const CLI::App* sub : manual_subcommands(command.app))
            subcommands.push_back(sub->get_name());
        std::vector<std::string> options;
        for (const CLI::Option* option : manual_options(command.app, false)) {
            for (const std::string& name : manual_flag_names(option)) {
                options.push_back(name);
                // A --wait option of ctl that takes seconds gives the row "ctl:--wait")
                // REPLY=word. A flag gets no row, which tells the script that the word after it is
                // not its value. The key must keep the PATH:OPTION form that _korvel_value_in
                // builds.
                if (manual_takes_value(option))
                    values << "    \"" << command.path << ":" << name
                           << "\") REPLY=" << manual_value_kind(option) << " ;;\n";
            }
        }
        std::vector<const CLI::Option*> arguments = manual_options(command.app, true);
        // The first argument's kind serves for whatever arguments the command takes. With none it
        // stays empty, and the script then offers no files or directories.
        std::string argument = arguments.empty() ? "" : manual_value_kind(arguments.front());
        nodes << "    \"" << command.path << "\")\n"
              << "        subcommands=\"" << manual_join(subcommands) << "\"\n"
              << "        options=\"" << manual_join(options) << "\"\n"
              << "        argument=" << argument << " ;;\n";
    }

    std::ostringstream script;
    // The script walks the words before the cursor, extending path at subcommand names and
    // skipping option values. For "korvel ctl --wait 5 li" it enters ctl, skips 5 and matches "li"
    // against ctl's subcommands. An option just before the cursor sets want to its value's kind
    // instead. The script text must not contain a closing parenthesis followed by a double quote,
    // which would end the raw string.
    script << R"(# bash completion for korvel, written by korvel from its own command tree.

# _korvel_node PATH: the subcommands, the options and the kind of argument
# (file, dir, word or none) of the command that PATH names.
_korvel_node()
{
    subcommands="" options="" argument=""
    case "$1" in
)" << nodes.str()
           << R"(    esac
}

# _korvel_value PATH:OPTION: REPLY is file, dir or word when the option
# takes a value there, else empty.
_korvel_value()
{
    REPLY=""
    case "$1" in
)" << values.str()
           << R"(    esac
}

# _korvel_value_in PATH OPTION: as _korvel_value, looking in the commands
# above PATH too, since their options may follow a subcommand.
_korvel_value_in()
{
    local path=$1
    while :; do
        _korvel_value "$path:$2"
        [[ -n $REPLY || -z $path ]] && return
        if [[ $path == *" "* ]]; then path=${path% *}; else path=""; fi
    done
}

_korvel()
{
    local cur=${COMP_WORDS[COMP_CWORD]} path="" want="" word i REPLY
    local subcommands options argument
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        --*=*) ;;
        -*)
            _korvel_value_in "$path" "$word"
            if [[ -n $REPLY ]]; then
                ((i + 1 == COMP_CWORD)) && want=$REPLY
                ((i++))
            fi
            ;;
        *)
            _korvel_node "$path"
            if [[ " $subcommands " == *" $word "* ]]; then path=${path:+$path }$word; fi
            ;;
        esac
    done
    _korvel_node "$path"
    [[ -z $want && $cur != -* && -z $subcommands ]] && want=$argument
    if [[ -n $want ]]; then
        case $want in
        file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        dir) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        esac
        return 0
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    fi
    return 0
}
complete -F _korvel korvel
)";
    return script.str();
}

int manual_main(const CLI::App& app, const std::string& version, int argc, char** argv)
{
    // Drops the program name, so args[0] is "--manual" and args[1] the kind of output. The sizes
    // tested below count both.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[1] == "page") {
        std::ifstream file(args[2], std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string page_template((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        // The iterators read the buffer directly and leave the stream's state alone, so reaching
        // the end does not count as a failure here. What this catches is a template that could not
        // be opened.
        if (!file) {
            std::cerr << "korvel: cannot read " << args[2] << ": " << host_errno_text(errno)
                      << "\n";
            return 1;
        }
        return manual_write_file(args[3], manual_page(app, page_template, version)) ? 0 : 1;
    }
    if (args.size() == 3 && args[1] == "bash-completion")
        return manual_write_file(args[2], manual_bash_completion(app)) ? 0 : 1;
    // An unknown kind and a wrong number of words both end up here. Status 2 tells a usage error
    // apart from the 1 of a failed read or write.
    std::cerr << "korvel: usage: korvel --manual page TEMPLATE OUT | bash-completion OUT\n";
    return 2;
}
