// rule_json.h: the rule listing as one JSON document.
//
//   {"schema": 1, "rules": [{"number": 100, "action": "count", ...}, ...]}
//
// Each rule object decodes its record as the driver reads it. The schema
// number changes only when a field changes meaning; new fields may appear
// under the same number.
#pragma once

#include "include/korvel.h"

#include <nlohmann/json.hpp>

#include <cstddef>

#define RULE_JSON_SCHEMA 1

nlohmann::ordered_json rule_json_object(const RuleRecord& record);
nlohmann::ordered_json rule_json_document(const RuleRecord* records, size_t count);
