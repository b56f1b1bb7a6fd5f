// rule_table.cpp: the table view of `korvel ctl list --table`.
#include "host/rule_table.h"

#include "host/rule_syntax.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <vector>

namespace {

// Cuts rather than rounds, so that a figure never reads larger than the
// count and never shows 1000 of a unit.
std::string scaled(uint64_t value, uint64_t base, const char* const* units, size_t unit_count,
                   const char* separator)
{
    size_t unit = 0;
    uint64_t whole = value;
    uint64_t rest = 0;
    while (whole >= base && unit + 1 < unit_count) {
        rest = whole % base;
        whole /= base;
        ++unit;
    }
    std::string text = std::to_string(whole);
    if (unit > 0 && whole < 10)
        text += "." + std::to_string(rest * 10 / base);
    return text + (unit > 0 || separator[0] != 0 ? separator : "") + units[unit];
}

std::string action_text(const RuleRecord& record)
{
    switch (record.flags & RF_ACTION_MASK) {
    case ACTION_DENY: return "deny";
    case ACTION_ACCEPT: return "accept";
    case ACTION_COUNT: return "count";
    case ACTION_SKIPTO: return "skipto:" + std::to_string(record.skipto);
    default: return "code:" + std::to_string(record.flags & RF_ACTION_MASK);
    }
}

// The share of the limit that the counted bytes take; "over" once the
// rule drops what it matches.
std::string used_text(const RuleRecord& record)
{
    if (record.byte_limit == 0)
        return "-";
    if (record.byte_count > record.byte_limit)
        return "over";
    // Whole percent, cut: 100% only at the limit itself.
    return std::to_string(static_cast<uint64_t>(static_cast<long double>(record.byte_count) * 100 /
                                                static_cast<long double>(record.byte_limit))) +
           "%";
}

// The rule's words without those that have their own columns.
std::string match_text(const RuleRecord& record)
{
    std::istringstream words(rule_text_format(record));
    std::string word;
    std::string out;
    while (words >> word) {
        if (word.rfind("number=", 0) == 0 || word.rfind("action=", 0) == 0 || word == "log" ||
            word.rfind("limit=", 0) == 0)
            continue;
        out += (out.empty() ? "" : " ") + word;
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::string rule_table_count(uint64_t count)
{
    static const char* const units[] = {"", "K", "M", "G", "T", "P", "E"};
    return scaled(count, 1000, units, std::size(units), "");
}

std::string rule_table_bytes(uint64_t bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    return scaled(bytes, 1024, units, std::size(units), " ");
}

std::string rule_table(const RuleRecord* records, size_t count)
{
    enum { NUMBER, ACTION, LOG, PACKETS, BYTES, LIMIT, USED, MATCH, COLUMNS };
    using Row = std::array<std::string, COLUMNS>;
    std::vector<Row> rows;
    rows.push_back({"NUMBER", "ACTION", "LOG", "PACKETS", "BYTES", "LIMIT", "USED", "MATCH"});
    bool uncounted = false;
    for (size_t i = 0; i < count; ++i) {
        const RuleRecord& r = records[i];
        // Zero counters of a rule that keeps none would read as "never hit".
        bool nothing = rule_text_counts_nothing(r);
        uncounted = uncounted || nothing;
        rows.push_back({std::to_string(r.number), action_text(r),
                        (r.flags & RF_LOG) != 0 ? "log" : "-",
                        nothing ? "-" : rule_table_count(r.packet_count),
                        nothing ? "-" : rule_table_bytes(r.byte_count),
                        r.byte_limit == 0 ? "-" : rule_table_bytes(r.byte_limit), used_text(r),
                        match_text(r)});
    }
    std::array<size_t, COLUMNS> width{};
    for (const Row& row : rows)
        for (size_t c = 0; c < COLUMNS; ++c)
            width[c] = std::max(width[c], row[c].size());
    // Figures align right, words left; the last column is not padded.
    const std::array<bool, COLUMNS> right{true, false, false, true, true, true, true, false};
    std::string out;
    for (const Row& row : rows) {
        for (size_t c = 0; c < COLUMNS; ++c) {
            std::string pad(width[c] - row[c].size(), ' ');
            if (c > 0)
                out += "  ";
            if (c + 1 == COLUMNS)
                out += row[c];
            else
                out += right[c] ? pad + row[c] : row[c] + pad;
        }
        out += "\n";
    }
    if (uncounted)
        out += "(-: deny and skip-to rules count nothing; inject --verdicts and run --trace "
               "name the rule that decided a packet)\n";
    return out;
}
