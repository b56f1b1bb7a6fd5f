// korvel ctl list --table: short units, and the table of a running filter
// beside its JSON listing.
#include "host/rule_table.h"
#include "host_test_support.h"

#include <nlohmann/json.hpp>

using namespace host_test;

namespace {

TEST(TableUnits, CutToOneDecimalBelowTenAndNeverOverstate)
{
    const struct {
        uint64_t value;
        const char* count;
        const char* bytes;
    } cases[] = {
        {0, "0", "0 B"},
        {999, "999", "999 B"},
        {1000, "1.0K", "1000 B"},
        {1023, "1.0K", "1023 B"},
        {1024, "1.0K", "1.0 KiB"},
        {1999, "1.9K", "1.9 KiB"},
        {10239, "10K", "9.9 KiB"},
        {999999, "999K", "976 KiB"},
        {1200000, "1.2M", "1.1 MiB"},
        {3650722201ull, "3.6G", "3.3 GiB"},
        {UINT64_MAX, "18E", "15 EiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(rule_table_count(c.value), c.count);
        EXPECT_EQ(rule_table_bytes(c.value), c.bytes);
    }
}

// The columns of a row, split at runs of two or more blanks; the last
// column (the rule's words) holds single blanks only.
std::vector<std::string> columns(const std::string& row)
{
    std::vector<std::string> out;
    size_t at = row.find_first_not_of(' ');
    while (at != std::string::npos) {
        size_t end = row.find("  ", at);
        out.push_back(row.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : row.find_first_not_of(' ', end);
    }
    return out;
}

TEST(Table, ListsEveryRuleAlignedWithItsCountersAndLimit)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    fs::path examples = KORVEL_EXAMPLES_DIR;
    ASSERT_EQ(serve.ctl({"load", (examples / "rules.txt").string()}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    ASSERT_EQ(serve.inject({(examples / "sample.pcap").string()}).status, 0);
    // A rule with a limit it has not reached.
    ASSERT_EQ(serve.ctl({"add", "number=65100", "action=count", "proto=tcp", "limit=4K"}).status,
              0);

    Ran listed = serve.ctl({"list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto rules = nlohmann::json::parse(listed.out)["rules"];
    Ran table = serve.ctl({"list", "--table"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, "");
    std::vector<std::string> rows = lines_of(table.out);
    // The bundled rules hold deny rules, which count nothing: a note says
    // what their "-" means.
    ASSERT_EQ(rows.size(), rules.size() + 2);
    EXPECT_EQ(rows.back().rfind("(-: deny and skip-to rules count nothing; ", 0), 0u);
    EXPECT_EQ(columns(rows[0]), (std::vector<std::string>{"NUMBER", "ACTION", "LOG", "PACKETS",
                                                          "BYTES", "LIMIT", "USED", "MATCH"}));
    // Aligned: every figure ends where its heading ends, every word
    // column starts where its heading starts.
    const size_t packets_end = rows[0].find("PACKETS") + 7;
    const size_t bytes_end = rows[0].find("BYTES") + 5;
    const size_t match_at = rows[0].find("MATCH");
    bool saw_limit = false;
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        const std::string& row = rows[i + 1];
        SCOPED_TRACE(row);
        std::vector<std::string> cells = columns(row);
        ASSERT_EQ(cells.size(), 8u);
        EXPECT_EQ(cells[0], std::to_string(rule["number"].get<unsigned>()));
        std::string action = rule["action"].is_string() ? rule["action"].get<std::string>() : "";
        EXPECT_EQ(cells[1].rfind(action, 0), 0u);
        EXPECT_EQ(cells[2], rule["log"].get<bool>() ? "log" : "-");
        bool nothing = (action == "deny" || action == "skipto") &&
                       rule["packets"].get<uint64_t>() == 0 && rule["bytes"].get<uint64_t>() == 0;
        std::string packets = nothing ? "-" : rule_table_count(rule["packets"].get<uint64_t>());
        std::string bytes = nothing ? "-" : rule_table_bytes(rule["bytes"].get<uint64_t>());
        EXPECT_EQ(cells[3], packets);
        EXPECT_EQ(cells[4], bytes);
        EXPECT_EQ(row.substr(packets_end - packets.size(), packets.size()), packets);
        EXPECT_EQ(row.substr(bytes_end - bytes.size(), bytes.size()), bytes);
        EXPECT_EQ(row.find(cells[7], match_at), match_at);
        EXPECT_NE(row.back(), ' ');
        uint64_t limit = rule["limit"].get<uint64_t>();
        if (limit == 0) {
            EXPECT_EQ(cells[5], "-");
            EXPECT_EQ(cells[6], "-");
            continue;
        }
        saw_limit = true;
        EXPECT_EQ(cells[5], rule_table_bytes(limit));
        uint64_t counted = rule["bytes"].get<uint64_t>();
        EXPECT_EQ(cells[6], counted > limit ? "over" : std::to_string(counted * 100 / limit) + "%");
    }
    EXPECT_TRUE(saw_limit);
    // The bundled NetBIOS rule is past its 1 KiB; the new TCP rule is not.
    EXPECT_NE(table.out.find("1.0 KiB  over"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("4.0 KiB    0%  proto=tcp\n"), std::string::npos) << table.out;

    Ran both = serve.ctl({"list", "--table", "--json"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

}  // namespace
