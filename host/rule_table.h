// rule_table.h: the rule list as a table for people to read.
//
// One rule a row in aligned columns: the number, the action, a log mark,
// the counters in short units, the byte limit and how much of it is used,
// and the rule's other words. Unlike the listing it does not load back.
#pragma once

#include "include/korvel.h"

#include <cstdint>
#include <string>

// A count in SI units, cut to one decimal below 10: 999, 1.2K, 12K, 3.4M.
std::string rule_table_count(uint64_t count);
// Bytes in binary units, likewise: 512 B, 1.5 KiB, 20 KiB, 3.4 GiB.
std::string rule_table_bytes(uint64_t bytes);
// The table, with a header row and one row per record, each ending in LF.
std::string rule_table(const RuleRecord* records, size_t count);
