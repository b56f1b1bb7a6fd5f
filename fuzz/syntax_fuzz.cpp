// syntax_fuzz.cpp: the rule text parser and formatter.
//
// An input that starts with 'R' is a record (the bytes after the 'R',
// zero-padded to 192); any other input is a rule file. Every record, parsed
// or given, must format to a line that parses back to the same 192 bytes,
// link word and counters aside, and the listing and JSON forms must build.
// Every refused line must quote the word at fault at the column it names.
#include "host/rule_json.h"
#include "host/rule_syntax.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "syntax fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

RuleRecord comparable(RuleRecord r)
{
    r.next = 0;
    r.packet_count = 0;
    r.byte_count = 0;
    return r;
}

void check_round_trip(const RuleRecord& record)
{
    std::string line = rule_text_format(record);
    RuleLine back = rule_text_parse_line(line, 1);
    if (back.kind != RuleLineKind::rule)
        fail("a formatted line does not parse", line);
    RuleRecord want = comparable(record);
    RuleRecord got = comparable(back.record);
    if (std::memcmp(&want, &got, sizeof want) != 0)
        fail("a formatted line parses to other bytes", line);

    std::string listing = rule_text_listing(record);
    if (listing.compare(0, line.size(), line) != 0)
        fail("the listing does not start with the rule's line", listing);
    (void)rule_json_object(record).dump();
}

// The lines of text as the file parser numbers them.
std::string_view nth_line(std::string_view text, unsigned n)
{
    for (unsigned i = 1; i < n; ++i) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return {};
        text.remove_prefix(end + 1);
    }
    return text.substr(0, text.find('\n'));
}

void check_error(std::string_view text, const RuleTextError& error)
{
    std::string message = rule_text_error_message(error);
    if (error.word.empty())
        return;
    std::string_view line = nth_line(text, error.line);
    if (error.column == 0 || error.column > line.size() ||
        line.substr(error.column - 1, error.word.size()) != error.word)
        fail("an error quotes a word that is not at its column", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0 && data[0] == 'R') {
        RuleRecord record{};
        std::memcpy(&record, data + 1, std::min(size - 1, sizeof record));
        check_round_trip(record);
        return 0;
    }

    std::string_view text(reinterpret_cast<const char*>(data), size);
    RuleTextFile file = rule_text_parse_file(text);
    if (file.rules.size() != file.rule_lines.size())
        fail("rules and their line numbers differ in count", std::to_string(file.rules.size()));
    for (const RuleRecord& record : file.rules)
        check_round_trip(record);
    for (const RuleTextError& error : file.errors)
        check_error(text, error);
    (void)rule_json_document(file.rules.data(), file.rules.size()).dump();
    return 0;
}
