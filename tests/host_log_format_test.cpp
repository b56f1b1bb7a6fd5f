// The day file as docs/log-format.md describes it to users: its example,
// its kinds of line, and the gap that a stopped log leaves.
#include "host_test_support.h"

#include <cctype>

using namespace host_test;

namespace {

const fs::path EXAMPLES = KORVEL_EXAMPLES_DIR;

// The lines of the first fenced block after the heading.
std::vector<std::string> doc_block(const std::string& heading)
{
    std::vector<std::string> doc = lines_of(
        read_text(EXAMPLES.parent_path() / "docs" / "log-format.md"));
    std::vector<std::string> block;
    auto line = std::find(doc.begin(), doc.end(), heading);
    line = std::find(line, doc.end(), "```");
    if (line == doc.end())
        return block;
    for (++line; line != doc.end() && *line != "```"; ++line)
        block.push_back(*line);
    return block;
}

bool digits(const std::string& text, size_t at, size_t count)
{
    if (at + count > text.size())
        return false;
    for (size_t i = at; i < at + count; ++i)
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    return true;
}

// A log line: ten digits, a blank, YYYY.MM.DD HH:MM:SS.mmm, a TAB.
bool numbered(const std::string& line)
{
    return line.size() > 35 && digits(line, 0, 10) && line.compare(10, 1, " ") == 0 &&
           digits(line, 11, 4) && line[15] == '.' && digits(line, 16, 2) && line[18] == '.' &&
           digits(line, 19, 2) && line[21] == ' ' && digits(line, 22, 2) && line[24] == ':' &&
           digits(line, 25, 2) && line[27] == ':' && digits(line, 28, 2) && line[30] == '.' &&
           digits(line, 31, 3) && line[34] == '\t';
}

unsigned long number_of(const std::string& line)
{
    return std::stoul(line.substr(0, 10));
}

bool is_packet_line(const std::string& line)
{
    return numbered(line) && line.find(" via if") != std::string::npos;
}

TEST(LogFormat, TheDocumentedExampleIsWhatTheBundledRunWrites)
{
    std::vector<std::string> example = doc_block("## An example");
    ASSERT_GE(example.size(), 2u);

    TempDir cwd;
    Ran ran = korvel({"run"}, cwd.path.string());
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::directory_iterator(cwd.path / "korvel-root" / "SystemRoot" / "security" / "logs"))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "korvel20040307.log");

    std::string text = read_text(files[0]);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GT(lines.size(), example.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + example.size()), example);
    EXPECT_EQ(lines.back(), "--- end ---");

    // Every line ends with CR LF, and is a marker, a skip line or a log line.
    size_t line_ends = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        EXPECT_EQ(text[at - 1], '\r') << "at byte " << at;
        ++line_ends;
    }
    EXPECT_EQ(line_ends, lines.size());
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : lines) {
        bool kind = line == "--- begin ---" || line == "--- end ---" ||
                    line == "--- midnight ---" ||
                    (line.rfind("SKIP\t", 0) == 0 && digits(line, 5, line.size() - 5)) ||
                    numbered(line);
        EXPECT_TRUE(kind) << line;
    }
}

// After a stop the packet lines are discarded but their numbers are used
// up; a control request's line opens a new section and shows the gap.
TEST(LogFormat, AStoppedLogLeavesAGapAndANewSection)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    fs::path capture = EXAMPLES / "sample.pcap";
    ASSERT_EQ(serve.ctl({"load", (EXAMPLES / "rules.txt").string()}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    ASSERT_EQ(serve.inject({capture.string()}).status, 0);
    ASSERT_EQ(serve.ctl({"stop"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    ASSERT_EQ(serve.inject({capture.string()}).status, 0);
    ASSERT_EQ(serve.ctl({"zero"}).status, 0);
    ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();

    std::vector<std::string> lines = serve.log_lines();
    auto end = std::find(lines.begin(), lines.end(), "--- end ---");
    ASSERT_NE(end, lines.end());
    ASSERT_GE(end - lines.begin(), 2);
    const std::string& last_packet = *(end - 1);
    ASSERT_TRUE(is_packet_line(last_packet)) << last_packet;

    std::vector<std::string> after(end + 1, lines.end());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], "--- begin ---");
    ASSERT_TRUE(numbered(after[1])) << after[1];
    EXPECT_EQ(after[1].substr(35), "Accounting cleared.");
    // The second replay's packets matched logged rules: their numbers are
    // missing between the last packet line and the zero's line.
    EXPECT_GT(number_of(after[1]), number_of(last_packet) + 1);
    EXPECT_EQ(after[2], "--- end ---");
}

}  // namespace
