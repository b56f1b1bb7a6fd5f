// status_report.cpp: the status sections as text and as JSON.
#include "host/status_report.h"

#include <algorithm>

namespace {

std::string status_report_key(std::string name)
{
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

}  // namespace

std::string status_report_text(const std::vector<WireStatusSection>& sections)
{
    std::string text;
    size_t width = 0;
    for (const WireStatusSection& section : sections)
        for (const WireStatusField& field : section.fields)
            width = std::max(width, field.name.size());
    for (const WireStatusSection& section : sections) {
        text += section.name + "\n";
        for (const WireStatusField& field : section.fields) {
            text += "  " + field.name + std::string(width - field.name.size() + 2, ' ');
            if (const auto* number = std::get_if<uint64_t>(&field.value))
                text += std::to_string(*number);
            else if (const auto* flag = std::get_if<bool>(&field.value))
                text += *flag ? "yes" : "no";
            else
                text += std::get<std::string>(field.value);
            text += "\n";
        }
    }
    return text;
}

nlohmann::ordered_json status_report_json(const std::vector<WireStatusSection>& sections)
{
    nlohmann::ordered_json document;
    document["schema"] = 1;
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const WireStatusSection& section : sections) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        for (const WireStatusField& field : section.fields)
            std::visit([&](const auto& value) { fields[status_report_key(field.name)] = value; },
                       field.value);
        all[status_report_key(section.name)] = std::move(fields);
    }
    document["sections"] = std::move(all);
    return document;
}

const WireStatusField* status_report_field(const std::vector<WireStatusSection>& sections,
                                           const std::string& section, const std::string& field)
{
    for (const WireStatusSection& s : sections)
        if (s.name == section)
            for (const WireStatusField& f : s.fields)
                if (f.name == field)
                    return &f;
    return nullptr;
}
