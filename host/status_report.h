// status_report.h: the host's status for people and for programs.
//
// The status socket sends named sections of named figures; these turn them
// into the text and the JSON document that `korvel ctl status` prints.
// Neither knows the sections by name, so a part of the host that adds
// sections of its own is shown without a change here.
#pragma once

#include "host/wire.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Each section's name on a line of its own, then its fields indented, one
// a line, the values aligned over the whole text: numbers as they are, flags as yes or no,
// texts as they are.
std::string status_report_text(const std::vector<WireStatusSection>& sections);
// {"schema": 1, "sections": {NAME: {FIELD: VALUE, ...}, ...}}, in the order
// sent, with blanks in names written as underscores.
nlohmann::ordered_json status_report_json(const std::vector<WireStatusSection>& sections);
// The field of that name in the section of that name, or null.
const WireStatusField* status_report_field(const std::vector<WireStatusSection>& sections,
                                           const std::string& section, const std::string& field);
