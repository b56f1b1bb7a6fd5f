// The manual page and the bash completion against the program itself: every
// command that --help names has its section, every option of its --help is
// in that section and among its completions, every word the rule parser
// knows is in the rule syntax, the page renders without a warning, and
// cmake --install puts all three where Debian looks for them.
#include "host_test_support.h"

#include <map>
#include <set>

using namespace host_test;

namespace {

// Runs a program found on PATH, with extra environment entries.
Ran run_tool(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {})
{
    TempDir io;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = io.path / "out";
    fs::path err = io.path / "err";
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    Ran ran;
    ran.status = wait_korvel(pid, std::chrono::seconds(60));
    ran.out = read_text(out);
    ran.err = read_text(err);
    return ran;
}

// What one command's --help names: its options (every spelling) and its
// subcommands.
struct HelpCommand {
    std::vector<std::string> path;  // {"ctl", "list"}; empty for korvel itself
    std::set<std::string> options;
    std::set<std::string> subcommands;
};

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Every command, found by following the subcommands that each --help lists.
std::vector<HelpCommand> help_tree()
{
    std::vector<HelpCommand> commands;
    std::vector<std::vector<std::string>> pending{{}};
    while (!pending.empty()) {
        HelpCommand command;
        command.path = pending.front();
        pending.erase(pending.begin());
        std::vector<std::string> args = command.path;
        args.push_back("--help");
        Ran help = korvel(args);
        EXPECT_EQ(help.status, 0) << joined(args) << ": " << help.err;
        std::string section;
        for (const std::string& line : lines_of(help.out)) {
            if (!line.empty() && line.back() == ':' && line[0] != ' ') {
                section = line;
                continue;
            }
            // An entry is indented by two; its description's continuations by more.
            if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ')
                continue;
            std::string first = line.substr(2, line.find(' ', 2) - 2);
            if (section == "Options:") {
                std::istringstream names(first);
                std::string name;
                while (std::getline(names, name, ','))
                    command.options.insert(name);
            } else if (section == "Subcommands:") {
                command.subcommands.insert(first);
                std::vector<std::string> sub = command.path;
                sub.push_back(first);
                pending.push_back(sub);
            }
        }
        EXPECT_FALSE(command.options.empty()) << joined(args);
        commands.push_back(command);
    }
    return commands;
}

// The page as man shows it: plain text, unhyphenated, so that options
// read as typed.
std::string rendered_page()
{
    Ran man = run_tool({"man", "--warnings", "--nh", "--nj", "-l", KORVEL_MANUAL_PAGE},
                       {"LC_ALL=C", "MANWIDTH=100"});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    return man.out;
}

// The text of a subsection ("   korvel ctl list") or a section ("RULE
// SYNTAX"): its lines up to the next heading of the same or a higher level.
std::string page_part(const std::string& page, const std::string& heading)
{
    std::vector<std::string> lines = lines_of(page);
    size_t indent = heading.find_first_not_of(' ');
    std::string part;
    bool inside = false;
    for (const std::string& line : lines) {
        if (inside) {
            size_t at = line.find_first_not_of(' ');
            if (at != std::string::npos && at <= indent)
                break;
            part += line + "\n";
        } else if (line == heading) {
            inside = true;
            part = line + "\n";
        }
    }
    return part;
}

// The word as a whole word of the text: not a piece of a longer name.
bool has_word(const std::string& text, const std::string& word)
{
    auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool starts = at == 0 || !name_char(text[at - 1]);
        size_t end = at + word.size();
        bool ends = end == text.size() || !name_char(text[end]) || word.back() == '=';
        if (starts && ends)
            return true;
    }
    return false;
}

// What the completion offers for the command line `korvel WORDS...`, whose
// last word is the one being completed.
std::set<std::string> completions(const std::vector<std::string>& words)
{
    std::string script = "source '" + std::string(KORVEL_BASH_COMPLETION) + "'; COMP_WORDS=(korvel";
    for (const std::string& word : words)
        script += " '" + word + "'";
    script += "); COMP_CWORD=" + std::to_string(words.size()) +
              "; _korvel; printf '%s\\n' \"${COMPREPLY[@]}\"";
    Ran bash = run_tool({"bash", "--norc", "--noprofile", "-c", script});
    EXPECT_EQ(bash.status, 0) << bash.err;
    EXPECT_EQ(bash.err, "") << joined(words);
    std::set<std::string> offered;
    for (const std::string& line : lines_of(bash.out))
        if (!line.empty())
            offered.insert(line);
    return offered;
}

TEST(Manual, EveryCommandAndOptionOfTheHelpIsInThePageAndTheCompletion)
{
    std::vector<HelpCommand> commands = help_tree();
    ASSERT_GT(commands.size(), 5u);
    std::string page = rendered_page();
    for (const HelpCommand& command : commands) {
        std::string name = joined(command.path);
        std::string section = page_part(page, "   korvel" + (name.empty() ? "" : " " + name));
        ASSERT_FALSE(section.empty()) << "no section for korvel " << name << " in\n" << page;
        for (const std::string& option : command.options)
            EXPECT_TRUE(has_word(section, option))
                << option << " of korvel " << name << " is not in its section:\n"
                << section;

        std::vector<std::string> words = command.path;
        words.push_back("-");
        EXPECT_EQ(completions(words), command.options) << "korvel " << name << " -";
        words.back() = "";
        if (!command.subcommands.empty()) {
            EXPECT_EQ(completions(words), command.subcommands) << "korvel " << name;
        }
    }
}

TEST(Manual, EveryWordTheRuleParserKnowsIsInTheRuleSyntax)
{
    // The parser names what it expected; every name there must be explained.
    const struct {
        const char* line;
        const char* after;  // the list follows this
        const char* until;  // and ends before this, or at the end
        const char* separator;
    } probes[] = {
        {"bogus=1", "expected a rule word: ", "", " "},
        {"action=bogus", "expected ", "", ", "},
        {"action=count ipopts=+x", "one of ", "", ", "},
        {"action=count tcpopts=+x", "one of ", "", ", "},
        {"action=count tcpflags=+x", "one of ", "", ", "},
        {"action=count proto=bogus", "expected ", " or a protocol", ", "},
        {"action=count dir=bogus", "expected ", "", ", "},
    };
    std::string syntax = page_part(rendered_page(), "RULE SYNTAX");
    ASSERT_FALSE(syntax.empty());
    TempDir dir;
    fs::path file = dir.path / "probe.txt";
    for (const auto& probe : probes) {
        write_text(file, std::string(probe.line) + "\n");
        Ran check = korvel({"ctl", "check", file.string()});
        ASSERT_EQ(check.status, 2) << probe.line;
        std::string message = lines_of(check.err).at(0);
        size_t start = message.find(probe.after);
        ASSERT_NE(start, std::string::npos) << message;
        std::string list = message.substr(start + std::strlen(probe.after));
        if (*probe.until != '\0')
            list = list.substr(0, list.find(probe.until));
        // "deny, accept, count, skipto:N or code:N" is a list too.
        size_t conjunction = list.find(" or ");
        while (conjunction != std::string::npos) {
            list.replace(conjunction, 4, probe.separator);
            conjunction = list.find(" or ");
        }
        std::vector<std::string> words;
        for (size_t from = 0; from <= list.size();) {
            size_t to = list.find(probe.separator, from);
            if (to == std::string::npos)
                to = list.size();
            words.push_back(list.substr(from, to - from));
            from = to + std::strlen(probe.separator);
        }
        ASSERT_GT(words.size(), 2u) << message;
        for (const std::string& word : words)
            EXPECT_TRUE(has_word(syntax, word)) << word << " (from " << probe.line << ")";
    }
}

TEST(Manual, ThePageRendersWithoutWarnings)
{
    Ran groff = run_tool({"groff", "-man", "-ww", "-z", KORVEL_MANUAL_PAGE});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    std::string page = rendered_page();
    EXPECT_NE(page.find("korvel " KORVEL_TEST_VERSION), std::string::npos) << page;
    for (const char* mark : {"@VERSION@", "@SYNOPSIS@", "@COMMANDS@"})
        EXPECT_EQ(read_text(KORVEL_MANUAL_PAGE).find(mark), std::string::npos) << mark;
}

TEST(Manual, TheCompletionCompletesFilesDirectoriesAndValuesWhereTheyBelong)
{
    TempDir dir;
    std::string d = dir.path.string();
    write_text(dir.path / "rules.txt", "action=count\n");
    write_text(dir.path / "rumble.pcap", "");
    fs::create_directory(dir.path / "root");
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } rows[] = {
        {{"c"}, {"ctl"}},
        {{"ctl", "l"}, {"list", "load"}},
        {{"ctl", "--wait", "3", "l"}, {"list", "load"}},
        {{"ctl", "--root", d + "/r"}, {d + "/root"}},
        {{"ctl", "list", "--root", d + "/r"}, {d + "/root"}},
        {{"ctl", "load", d + "/r"}, {d + "/rules.txt", d + "/rumble.pcap", d + "/root"}},
        {{"inject", "--verdicts", d + "/ru"}, {d + "/rules.txt", d + "/rumble.pcap"}},
        {{"run", "--capture", d + "/rum"}, {d + "/rumble.pcap"}},
        {{"serve", "--cpus", ""}, {}},
        {{"serve", "--cpus", "4", "--det"}, {"--detach"}},
        {{"ctl", "add", ""}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(completions(row.words), row.offered) << joined(row.words);
}

TEST(Manual, CmakeInstallPutsTheProgramItsPageAndItsCompletionUnderThePrefix)
{
    TempDir prefix;
    Ran install = run_tool(
        {KORVEL_CMAKE, "--install", KORVEL_BUILD_DIR, "--prefix", prefix.path.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    fs::path program = prefix.path / "bin/korvel";
    fs::path page = prefix.path / "share/man/man1/korvel.1";
    fs::path completion = prefix.path / "share/bash-completion/completions/korvel";
    EXPECT_EQ(read_text(page), read_text(KORVEL_MANUAL_PAGE));
    EXPECT_EQ(read_text(completion), read_text(KORVEL_BASH_COMPLETION));
    Ran version = run_tool({program.string(), "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "korvel " KORVEL_TEST_VERSION "\n");
    // man finds the page by name under the prefix's man directory.
    Ran man = run_tool({"man", "-M", (prefix.path / "share/man").string(), "--nh", "--nj",
                        "korvel"},
                       {"LC_ALL=C", "MANWIDTH=100"});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_NE(man.out.find("RULE SYNTAX"), std::string::npos);
}

}  // namespace
