// rule_listing.h: the rule list as the driver copied it, for `korvel ctl`
// and korvelctl.exe alike.
//
// The list code copies whole records under the list's lock, each with its
// link word, which is nonzero in every record but the last, and zero-fills
// the rest of the buffer. So the copy is the records up to and including
// the first whose link is 0. A copy with no such record was cut short by
// the buffer. A first slot that is all zeros is either the empty list or a
// single rule whose every byte is zero (number 0 is handed out once the
// numbering wraps): only the counts around it can tell which.
#pragma once

#include "include/korvel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum class RuleListResult {
    listed,
    device_failed,  // count or list failed; the callable has said why
    too_many,       // more rules than a buffer of the largest size holds
    unsettled,      // the list kept changing under every attempt
};

// Whole copies tried before a listing is given up as unsettled.
#define RULE_LIST_ATTEMPTS 16
// Readings in a row that must agree before an all-zero first slot is taken
// for the one rule it may be: the counts around one reading agree just as
// well when a delete and an add fell between them.
#define RULE_LIST_ZERO_READINGS 3
// Room for rules added between the count and the copy.
#define RULE_LIST_SLACK 16

// The records that end the copy with a link of 0, or -1 when none does.
inline long rule_copy_length(const uint8_t* bytes, size_t length)
{
    size_t whole = length / RULE_RECORD_SIZE;
    for (size_t i = 0; i < whole; ++i) {
        uint32_t next;
        std::memcpy(&next, bytes + i * RULE_RECORD_SIZE, sizeof next);
        if (next == 0)
            return static_cast<long>(i + 1);
    }
    return -1;
}

inline bool rule_copy_slot_zero(const uint8_t* bytes, size_t length)
{
    if (length < RULE_RECORD_SIZE)
        return false;
    return std::all_of(bytes, bytes + RULE_RECORD_SIZE, [](uint8_t b) { return b == 0; });
}

// count(uint32_t*) reads the rule count; list(uint32_t length,
// std::vector<uint8_t>*) copies the list into a buffer of that many bytes.
// Each returns false on a failure it has already described. *seen is the
// last count read, for the caller's message.
template <class Count, class List>
RuleListResult rule_list_take(Count count, List list, uint32_t max_bytes,
                              std::vector<RuleRecord>* records, uint32_t* seen)
{
    const uint32_t most = max_bytes / RULE_RECORD_SIZE;
    uint32_t before;
    if (!count(&before))
        return RuleListResult::device_failed;
    *seen = before;
    unsigned zero_readings = 0;
    for (int attempt = 0; attempt < RULE_LIST_ATTEMPTS; ++attempt) {
        uint32_t room = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(before) + RULE_LIST_SLACK, most));
        std::vector<uint8_t> bytes;
        if (!list(room * RULE_RECORD_SIZE, &bytes))
            return RuleListResult::device_failed;
        long n = rule_copy_length(bytes.data(), bytes.size());
        bool zero = n == 1 && rule_copy_slot_zero(bytes.data(), bytes.size());
        if (n > 0 && !zero) {
            records->resize(static_cast<size_t>(n));
            std::memcpy(records->data(), bytes.data(), static_cast<size_t>(n) * RULE_RECORD_SIZE);
            return RuleListResult::listed;
        }
        uint32_t after;
        if (!count(&after))
            return RuleListResult::device_failed;
        *seen = after;
        if (n < 0 && room == most && bytes.size() >= room * size_t{RULE_RECORD_SIZE})
            return RuleListResult::too_many;
        if (n < 0 || before != after || after > 1) {
            zero_readings = 0;
            before = after;
            continue;
        }
        if (after == 0) {
            records->clear();
            return RuleListResult::listed;
        }
        if (++zero_readings == RULE_LIST_ZERO_READINGS) {
            records->assign(1, RuleRecord{});
            std::memset(records->data(), 0, RULE_RECORD_SIZE);
            return RuleListResult::listed;
        }
    }
    return RuleListResult::unsettled;
}

// The driver numbers a rule sent without one 100 past the last rule, in 16
// bits, and appends it. Below 100 that number has wrapped (an empty list
// gives 100), and the rule it follows was numbered 65436 above it. The
// warning for the stored rule when that happened, else "".
inline std::string rule_wrap_warning(const RuleRecord& sent, const RuleRecord& stored)
{
    if (sent.number != 0 || stored.number >= 100)
        return "";
    return "automatic numbering wrapped past 65535: the rule is number " +
           std::to_string(stored.number) + ", behind rule " +
           std::to_string(stored.number + 65436u) +
           ", and is judged after it (rules are judged in list order)";
}

// Loading puts a numbered rule in front of the first one numbered above
// it, so a list that wrapped does not come back in the order listed. The
// warning for the first place where a listing descends, else "".
inline std::string rule_order_warning(const std::vector<RuleRecord>& records)
{
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].number < records[i - 1].number)
            return "rule " + std::to_string(records[i].number) + " follows rule " +
                   std::to_string(records[i - 1].number) +
                   ": the list is not in ascending order, and saved and loaded back it "
                   "would be judged in another order";
    }
    return "";
}
