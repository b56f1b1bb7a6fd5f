// rule_syntax.h: rules as users read and write them.
//
// One rule per line, words separated by blanks, '#' to the end of the line a
// comment. Parsing builds the 192-byte record the driver stores; formatting
// turns a record back into the one canonical line that parses to the same
// bytes, or into raw= when no such line exists. docs/host.md describes the
// words and their canonical order.
#pragma once

#include "include/korvel.h"

#include <string>
#include <string_view>
#include <vector>

// Where and why a line was refused. Lines and columns count from 1; the
// column is that of the offending word, and word quotes it (empty when the
// rule as a whole is at fault).
struct RuleTextError {
    unsigned line = 0;
    unsigned column = 0;
    std::string word;
    std::string expected;
};

enum class RuleLineKind { empty, rule, error };

struct RuleLine {
    RuleLineKind kind = RuleLineKind::empty;
    RuleRecord record{};  // for a rule: next is 0; number 0 asks for one
    RuleTextError error;  // for an error
};

struct RuleTextFile {
    std::vector<RuleRecord> rules;
    std::vector<unsigned> rule_lines;   // the line of each rule
    std::vector<RuleTextError> errors;  // every bad line, in line order
};

// Parses one line (without its line end; a trailing CR counts as a blank).
RuleLine rule_text_parse_line(std::string_view text, unsigned line_number);
// Parses a whole file: every line, so that all bad lines are reported.
RuleTextFile rule_text_parse_file(std::string_view text);

// `line 3, column 17: "dport=70000": expected a port 0-65535`
std::string rule_text_error_message(const RuleTextError& error);
// The error as compilers print theirs, on three lines: where and why, the
// line, and a caret under the word at fault.
//
//   rules.txt:3:17: error: "dport=70000": expected a port 0-65535
//   action=deny log dport=70000
//                   ^~~~~~~~~~~
//
// source is the text of the error's line. Bytes a terminal would act on, or
// that make no UTF-8 character, are shown as \xNN, here and in the quoted
// word, and the caret still stands under the word.
std::string rule_text_diagnostic(std::string_view path, std::string_view source,
                                 const RuleTextError& error);
// Every error of a file read whole, each as rule_text_diagnostic shows it,
// then "PATH: N bad lines; nothing was sent".
std::string rule_text_file_report(std::string_view path, std::string_view whole,
                                  const RuleTextFile& rules);
// Edits between two words, a swap of neighbours counting as one, letters
// compared without case: the measure of every did-you-mean.
size_t rule_text_edit_distance(std::string_view a, std::string_view b);
// A rule number or any 32-bit value as the control tools read one:
// decimal, or hexadecimal after 0x, at most 10 digits.
bool rule_text_parse_u32(const std::string& text, uint32_t* value);

// The canonical line for a record, or raw=<384 hex digits>. The link word
// and the counters are not part of the line (raw= carries them as zeros).
std::string rule_text_format(const RuleRecord& record);
// The listing's line: the rule, then "# packets=N bytes=M", and for a
// deny or skip-to rule whose counters are zero, what that zero means.
std::string rule_text_listing(const RuleRecord& record);
// Deny and skip-to rules keep no counters, so their zeros say nothing
// about whether packets met them. Counters that a record brought along
// (raw=) are still counters.
bool rule_text_counts_nothing(const RuleRecord& record);
// raw= for any record, with the link word and counters zeroed.
std::string rule_text_raw(const RuleRecord& record);
