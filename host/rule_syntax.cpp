// rule_syntax.cpp: the rule text, both ways.
//
// Formatting never trusts itself: it writes the canonical words for a record,
// parses them back and compares all 192 bytes (link word and counters
// aside). Anything that does not come back identical, from unnamed bits to
// a flag word that the byte limit replaced, is written as raw= instead, so a
// saved listing always loads back into the same records.
#include "host/rule_syntax.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct Word {
    std::string_view text;
    unsigned column;
};

enum RuleKey {
    KEY_NUMBER,
    KEY_ACTION,
    KEY_DIR,
    KEY_RECV_IF,
    KEY_SEND_IF,
    KEY_VIA,
    KEY_PROTO,
    KEY_SRC,
    KEY_DST,
    KEY_SPORT,
    KEY_DPORT,
    KEY_ICMP_TYPES,
    KEY_IPOPTS,
    KEY_TCPOPTS,
    KEY_TCPFLAGS,
    KEY_ESTABLISHED,
    KEY_LOG,
    KEY_LIMIT,
    KEY_RAW,
    KEY_COUNT_
};

struct KeyInfo {
    const char* name;
    bool bare;  // a flag word, without '='
};

constexpr KeyInfo rule_keys[KEY_COUNT_] = {
    {"number", false},  {"action", false},  {"dir", false},      {"recv-if", false},
    {"send-if", false}, {"via", false},     {"proto", false},    {"src", false},
    {"dst", false},     {"sport", false},   {"dport", false},    {"icmp-types", false},
    {"ipopts", false},  {"tcpopts", false}, {"tcpflags", false}, {"established", true},
    {"log", true},      {"limit", false},   {"raw", false},
};

struct BitName {
    const char* name;
    uint8_t bit;
};

constexpr BitName ipopt_names[] = {
    {"lsrr", IPOPT_BIT_LSRR},
    {"ssrr", IPOPT_BIT_SSRR},
    {"rr", IPOPT_BIT_RR},
    {"ts", IPOPT_BIT_TS},
};
constexpr BitName tcpopt_names[] = {
    {"mss", TCPOPT_BIT_MSS},   {"window", TCPOPT_BIT_WINDOW},
    {"sack", TCPOPT_BIT_SACK}, {"timestamp", TCPOPT_BIT_TIMESTAMP},
    {"cc", TCPOPT_BIT_CC},
};
constexpr BitName tcpflag_names[] = {
    {"fin", TCPFLAG_FIN}, {"syn", TCPFLAG_SYN}, {"rst", TCPFLAG_RST},
    {"psh", TCPFLAG_PSH}, {"ack", TCPFLAG_ACK}, {"urg", TCPFLAG_URG},
};

struct BitNames {
    const BitName* names;
    size_t count;
    const char* expected;
};

const BitNames ipopt_set = {
    ipopt_names, std::size(ipopt_names),
    "expected a comma list of +NAME or -NAME, NAME one of lsrr, ssrr, rr, ts"};
const BitNames tcpopt_set = {
    tcpopt_names, std::size(tcpopt_names),
    "expected a comma list of +NAME or -NAME, NAME one of mss, window, sack, timestamp, cc"};
const BitNames tcpflag_set = {
    tcpflag_names, std::size(tcpflag_names),
    "expected a comma list of +NAME or -NAME, NAME one of fin, syn, rst, psh, ack, urg"};

const char* const expected_port = "expected a port 0-65535";
const char* const expected_interface = "expected an interface index 0-4294967295";
const char* const expected_address =
    "expected any, or an address a.b.c.d with an optional /BITS or /MASK, with an optional ! in "
    "front";

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// "; did you mean NAME?" for the one name that a slip of a letter or two
// makes of the text (one for names of up to four letters), or nothing when
// no name or more than one is that close. Long texts are not words anybody
// misspelt, and are not compared.
std::string did_you_mean(std::string_view text, const char* const* names, size_t count,
                         const char* suffix = "")
{
    if (text.empty() || text.size() > 32)
        return {};
    const char* best = nullptr;
    size_t best_distance = 0;
    bool tie = false;
    for (size_t i = 0; i < count; ++i) {
        std::string_view name = names[i];
        size_t distance = rule_text_edit_distance(text, name);
        size_t allowed = name.size() <= 4 ? 1 : 2;
        if (distance > allowed || distance >= name.size())
            continue;
        if (best == nullptr || distance < best_distance) {
            best = names[i];
            best_distance = distance;
            tie = false;
        } else if (distance == best_distance) {
            tie = true;
        }
    }
    if (best == nullptr || tie)
        return {};
    return std::string("; did you mean ") + best + suffix + "?";
}

std::vector<Word> split_words(std::string_view line)
{
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size() && line[i] != '#') {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]) && line[i] != '#')
            ++i;
        words.push_back({line.substr(start, i - start), static_cast<unsigned>(start + 1)});
    }
    return words;
}

std::vector<std::string_view> split_list(std::string_view value)
{
    std::vector<std::string_view> items;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) {
            items.push_back(value.substr(start));
            return items;
        }
        items.push_back(value.substr(start, comma - start));
        start = comma + 1;
    }
}

// Decimal, or hexadecimal after 0x; nothing else, and nothing above max.
bool parse_number(std::string_view text, uint64_t max, uint64_t* out)
{
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (value > (max - digit) / base)
            return false;
        value = value * base + digit;
    }
    *out = value;
    return true;
}

// Four bytes in the order they stand in the IP header.
bool parse_dotted(std::string_view text, uint8_t out[4])
{
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 || end > 3)
            return false;
        unsigned value = 0;
        for (size_t i = 0; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        if (value > 255)
            return false;
        out[part] = static_cast<uint8_t>(value);
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return true;
}

struct PortList {
    bool has_mask = false;
    uint16_t mask_value = 0;
    uint16_t mask_bits = 0;
    bool has_range = false;
    uint16_t low = 0;
    uint16_t high = 0;
    std::vector<uint16_t> singles;

    size_t entries() const { return (has_mask ? 2 : 0) + (has_range ? 2 : 0) + singles.size(); }
};

struct Parser {
    RuleRecord record{};
    unsigned line = 0;
    const Word* seen[KEY_COUNT_] = {};
    PortList ports[2];  // source, destination
    bool failed = false;
    RuleTextError error;

    bool fail(const Word& word, std::string expected)
    {
        failed = true;
        error = {line, word.column, std::string(word.text), std::move(expected)};
        return false;
    }
};

bool parse_u16_field(Parser& p, const Word& w, std::string_view value, const char* expected,
                     uint16_t* out)
{
    uint64_t v;
    if (!parse_number(value, 0xFFFF, &v))
        return p.fail(w, expected);
    *out = static_cast<uint16_t>(v);
    return true;
}

bool parse_interface(Parser& p, const Word& w, std::string_view value, uint32_t* out)
{
    uint64_t v;
    if (!parse_number(value, 0xFFFFFFFFu, &v))
        return p.fail(w, expected_interface);
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_action(Parser& p, const Word& w, std::string_view value)
{
    RuleRecord& r = p.record;
    if (value == "deny") {
        r.flags |= ACTION_DENY;
    } else if (value == "accept") {
        r.flags |= ACTION_ACCEPT;
    } else if (value == "count") {
        r.flags |= ACTION_COUNT;
    } else if (value.starts_with("skipto:")) {
        uint64_t target;
        if (!parse_number(value.substr(7), 0xFFFF, &target))
            return p.fail(w, "expected skipto:N with a rule number N 0-65535");
        r.flags |= ACTION_SKIPTO;
        r.skipto = static_cast<uint16_t>(target);
    } else if (value.starts_with("code:")) {
        uint64_t code;
        if (!parse_number(value.substr(5), 0xFF, &code))
            return p.fail(w, "expected code:N with an action code N 0-255");
        r.flags |= static_cast<uint32_t>(code);
    } else {
        static const char* const actions[] = {"deny", "accept", "count", "skipto", "code"};
        std::string_view name = value.substr(0, value.find(':'));
        const char* suffix = value.find(':') == std::string_view::npos ? "" : ":";
        return p.fail(w, "expected deny, accept, count, skipto:N or code:N" +
                             did_you_mean(name, actions, std::size(actions), suffix));
    }
    return true;
}

// An address or mask as a number, its first byte the highest.
uint32_t word_of(const uint8_t b[4])
{
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void bytes_of(uint32_t word, uint8_t b[4])
{
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
}

uint32_t lowest_clear_bit(uint32_t mask)
{
    return ~mask & (mask + 1);
}

bool parse_address(Parser& p, const Word& w, std::string_view value, bool source)
{
    RuleRecord& r = p.record;
    bool negate = false;
    if (value.starts_with("!")) {
        negate = true;
        value.remove_prefix(1);
    }
    uint8_t addr[4] = {0, 0, 0, 0};
    uint8_t mask[4] = {0, 0, 0, 0};
    if (value != "any") {
        size_t slash = value.find('/');
        if (!parse_dotted(value.substr(0, slash), addr))
            return p.fail(w, expected_address);
        if (slash == std::string_view::npos) {
            std::memset(mask, 0xFF, sizeof(mask));
        } else {
            std::string_view suffix = value.substr(slash + 1);
            uint64_t bits;
            if (suffix.find('.') != std::string_view::npos) {
                if (!parse_dotted(suffix, mask))
                    return p.fail(w, "expected /BITS 0-32 or /MASK a.b.c.d after the address");
            } else if (parse_number(suffix, 32, &bits)) {
                bytes_of(bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits), mask);
            } else {
                return p.fail(w, "expected /BITS 0-32 or /MASK a.b.c.d after the address");
            }
        }
    }
    // The driver reads a stored address of 0 as any, whatever the mask. So
    // 0.0.0.0 under a mask is stored as the lowest bit the mask leaves
    // clear, which the masked comparison ignores.
    uint32_t a = word_of(addr);
    uint32_t m = word_of(mask);
    if (value != "any" && a == 0 && m != 0) {
        if (m == 0xFFFFFFFFu)
            return p.fail(w, "expected a mask that leaves a bit clear after 0.0.0.0 (the driver "
                             "reads the address 0 as any address; any or 0.0.0.0/0 says that)");
        bytes_of(lowest_clear_bit(m), addr);
    }
    std::memcpy(source ? &r.src_addr : &r.dst_addr, addr, 4);
    std::memcpy(source ? &r.src_mask : &r.dst_mask, mask, 4);
    if (negate)
        r.flags |= source ? RF_SRC_INVERT : RF_DST_INVERT;
    return true;
}

bool parse_ports(Parser& p, const Word& w, std::string_view value, PortList* list)
{
    for (std::string_view item : split_list(value)) {
        uint64_t a, b;
        size_t amp = item.find('&');
        size_t dash = item.find('-');
        if (item.empty())
            return p.fail(w, "expected a comma list of ports, LOW-HIGH and VALUE&MASK");
        if (amp != std::string_view::npos) {
            if (!parse_number(item.substr(0, amp), 0xFFFF, &a) ||
                !parse_number(item.substr(amp + 1), 0xFFFF, &b))
                return p.fail(w, expected_port);
            if (list->has_mask)
                return p.fail(w, "expected at most one VALUE&MASK pair in a port list");
            list->has_mask = true;
            list->mask_value = static_cast<uint16_t>(a);
            list->mask_bits = static_cast<uint16_t>(b);
        } else if (dash != std::string_view::npos) {
            if (!parse_number(item.substr(0, dash), 0xFFFF, &a) ||
                !parse_number(item.substr(dash + 1), 0xFFFF, &b))
                return p.fail(w, expected_port);
            if (list->has_range)
                return p.fail(w, "expected at most one LOW-HIGH range in a port list");
            if (a > b)
                return p.fail(w, "expected a range LOW-HIGH with LOW not above HIGH");
            list->has_range = true;
            list->low = static_cast<uint16_t>(a);
            list->high = static_cast<uint16_t>(b);
        } else {
            if (!parse_number(item, 0xFFFF, &a))
                return p.fail(w, expected_port);
            list->singles.push_back(static_cast<uint16_t>(a));
        }
    }
    return true;
}

const char* const expected_port_room =
    "expected at most 10 port entries in sport= and dport= together (a range or a pair takes "
    "two)";

bool parse_icmp_types(Parser& p, const Word& w, std::string_view value)
{
    RuleRecord& r = p.record;
    for (std::string_view item : split_list(value)) {
        uint64_t type;
        if (!parse_number(item, 127, &type))
            return p.fail(w, "expected a comma list of ICMP types 0-127");
        r.icmp_types[type / 32] |= 1u << (type % 32);
    }
    r.flags |= RF_ICMP_TYPES;
    return true;
}

bool parse_bit_list(Parser& p, const Word& w, std::string_view value, const BitNames& set,
                    uint8_t* required, uint8_t* forbidden)
{
    for (std::string_view item : split_list(value)) {
        if (item.size() < 2 || (item[0] != '+' && item[0] != '-'))
            return p.fail(w, set.expected);
        const BitName* found = nullptr;
        for (size_t i = 0; i < set.count; ++i)
            if (item.substr(1) == set.names[i].name)
                found = &set.names[i];
        if (!found) {
            const char* names[8];
            for (size_t i = 0; i < set.count; ++i)
                names[i] = set.names[i].name;
            return p.fail(w, set.expected + did_you_mean(item.substr(1), names, set.count));
        }
        *(item[0] == '+' ? required : forbidden) |= found->bit;
    }
    return true;
}

bool parse_limit(Parser& p, const Word& w, std::string_view value)
{
    uint64_t scale = 1;
    if (!value.empty()) {
        switch (value.back()) {
        case 'K':
        case 'k': scale = 1ull << 10; break;
        case 'M':
        case 'm': scale = 1ull << 20; break;
        case 'G':
        case 'g': scale = 1ull << 30; break;
        default: break;
        }
        if (scale != 1)
            value.remove_suffix(1);
    }
    uint64_t count;
    if (!parse_number(value, UINT64_MAX / scale, &count))
        return p.fail(w, "expected a byte count below 2^64, with an optional K, M or G suffix");
    p.record.byte_limit = count * scale;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_raw(Parser& p, const Word& w, std::string_view value)
{
    if (value.size() != 2 * size_t{RULE_RECORD_SIZE})
        return p.fail(w, "expected 384 hex digits (one 192-byte record)");
    uint8_t bytes[RULE_RECORD_SIZE];
    for (size_t i = 0; i < RULE_RECORD_SIZE; ++i) {
        int high = hex_digit(value[2 * i]);
        int low = hex_digit(value[2 * i + 1]);
        if (high < 0 || low < 0)
            return p.fail(w, "expected 384 hex digits (one 192-byte record)");
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(&p.record, bytes, sizeof(bytes));
    p.record.next = 0;  // the driver's own link; whatever was saved means nothing
    return true;
}

// Finds the word's key, checks that it has a value exactly when the key
// takes one and that it is the key's first word in the rule, and marks it
// seen. Its value, if any, goes to *value.
bool take_key(Parser& p, const Word& w, int* key, std::string_view* value)
{
    size_t eq = w.text.find('=');
    std::string_view name = w.text.substr(0, eq);
    *value = eq == std::string_view::npos ? std::string_view() : w.text.substr(eq + 1);

    int k = -1;
    for (int i = 0; i < KEY_COUNT_; ++i)
        if (name == rule_keys[i].name)
            k = i;
    if (k < 0 || (!rule_keys[k].bare && eq == std::string_view::npos)) {
        std::string hint;
        if (k < 0) {
            // Only the keys that take the word's form: a value or none.
            const char* names[KEY_COUNT_];
            size_t count = 0;
            for (const KeyInfo& key : rule_keys)
                if (key.bare == (eq == std::string_view::npos))
                    names[count++] = key.name;
            hint = did_you_mean(name, names, count, eq == std::string_view::npos ? "" : "=");
        }
        return p.fail(w, "expected a rule word: number= action= dir= recv-if= send-if= via= proto= "
                         "src= dst= sport= dport= icmp-types= ipopts= tcpopts= tcpflags= "
                         "established log limit= raw=" +
                             hint);
    }
    if (rule_keys[k].bare && eq != std::string_view::npos)
        return p.fail(w, std::string("expected ") + rule_keys[k].name + " alone, without a value");
    if (p.seen[k])
        return p.fail(w, std::string("expected ") + rule_keys[k].name +
                             (rule_keys[k].bare ? "" : "=") + " once per rule");
    p.seen[k] = &w;
    *key = k;
    return true;
}

bool parse_dir(Parser& p, const Word& w, std::string_view value)
{
    if (value == "in")
        p.record.flags |= RF_IN;
    else if (value == "out")
        p.record.flags |= RF_OUT;
    else if (value == "both")
        p.record.flags |= RF_IN | RF_OUT;
    else {
        static const char* const directions[] = {"in", "out", "both"};
        return p.fail(w, "expected in, out or both" +
                             did_you_mean(value, directions, std::size(directions)));
    }
    return true;
}

bool parse_proto(Parser& p, const Word& w, std::string_view value)
{
    RuleRecord& r = p.record;
    uint64_t proto;
    if (value == "tcp")
        r.protocol = 6;
    else if (value == "udp")
        r.protocol = 17;
    else if (value == "icmp")
        r.protocol = 1;
    else if (parse_number(value, 0xFF, &proto))
        r.protocol = static_cast<uint8_t>(proto);
    else {
        static const char* const protocols[] = {"tcp", "udp", "icmp"};
        return p.fail(w, "expected tcp, udp, icmp or a protocol number 0-255" +
                             did_you_mean(value, protocols, std::size(protocols)));
    }
    return true;
}

// sport= or dport=: its entries, which must leave room in the record's
// shared port table.
bool parse_port_word(Parser& p, const Word& w, std::string_view value, bool source)
{
    PortList& list = p.ports[source ? 0 : 1];
    if (!parse_ports(p, w, value, &list))
        return false;
    if (list.entries() > RULE_PORT_ENTRIES)
        return p.fail(w, expected_port_room);
    return true;
}

bool parse_word(Parser& p, const Word& w)
{
    int key = -1;
    std::string_view value;
    if (!take_key(p, w, &key, &value))
        return false;

    RuleRecord& r = p.record;
    switch (key) {
    case KEY_NUMBER:
        return parse_u16_field(p, w, value, "expected a rule number 0-65535", &r.number);
    case KEY_ACTION: return parse_action(p, w, value);
    case KEY_DIR: return parse_dir(p, w, value);
    case KEY_RECV_IF: r.flags |= RF_RECV_IF; return parse_interface(p, w, value, &r.recv_if);
    case KEY_SEND_IF: r.flags |= RF_SEND_IF; return parse_interface(p, w, value, &r.send_if);
    case KEY_VIA: r.flags |= RF_VIA; return parse_interface(p, w, value, &r.recv_if);
    case KEY_PROTO: return parse_proto(p, w, value);
    case KEY_SRC:
    case KEY_DST: return parse_address(p, w, value, key == KEY_SRC);
    case KEY_SPORT:
    case KEY_DPORT: return parse_port_word(p, w, value, key == KEY_SPORT);
    case KEY_ICMP_TYPES: return parse_icmp_types(p, w, value);
    case KEY_IPOPTS:
        return parse_bit_list(p, w, value, ipopt_set, &r.ipopt_required, &r.ipopt_forbidden);
    case KEY_TCPOPTS:
        return parse_bit_list(p, w, value, tcpopt_set, &r.tcpopt_required, &r.tcpopt_forbidden);
    case KEY_TCPFLAGS:
        return parse_bit_list(p, w, value, tcpflag_set, &r.tcpflags_required,
                              &r.tcpflags_forbidden);
    case KEY_ESTABLISHED: r.match_flags |= MF_ESTABLISHED; return true;
    case KEY_LOG: r.flags |= RF_LOG; return true;
    case KEY_LIMIT: return parse_limit(p, w, value);
    case KEY_RAW: return parse_raw(p, w, value);
    default: return false;
    }
}

// Of two words, the one further right: the one that made the rule conflict.
const Word* later(const Word* a, const Word* b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a->column > b->column ? a : b;
}

// What the words allow one by one but the record cannot hold together.
bool check_combination(Parser& p, const std::vector<Word>& words)
{
    const Word* const* seen = p.seen;
    if (seen[KEY_RAW]) {
        if (words.size() == 1)
            return true;
        const Word& culprit = &words[0] == seen[KEY_RAW] ? words[1] : *seen[KEY_RAW];
        return p.fail(culprit, "expected raw= alone on its line");
    }
    if (seen[KEY_VIA]) {
        const Word* other = later(later(seen[KEY_DIR], seen[KEY_RECV_IF]), seen[KEY_SEND_IF]);
        if (other)
            return p.fail(*later(other, seen[KEY_VIA]),
                          "expected no dir=, recv-if= or send-if= with via=");
    }
    if ((p.record.flags & RF_VIA) == RF_VIA && !seen[KEY_VIA])
        return p.fail(*later(later(seen[KEY_DIR], seen[KEY_RECV_IF]), seen[KEY_SEND_IF]),
                      "expected via=N in place of dir=both with recv-if= and send-if=");
    const Word* port_word = later(seen[KEY_SPORT], seen[KEY_DPORT]);
    if (seen[KEY_ICMP_TYPES] && port_word)
        return p.fail(*later(port_word, seen[KEY_ICMP_TYPES]),
                      "expected icmp-types= or port lists, not both: they share the record's "
                      "port area");
    if (p.ports[0].entries() + p.ports[1].entries() > RULE_PORT_ENTRIES)
        return p.fail(*port_word, expected_port_room);
    if (!seen[KEY_ACTION]) {
        p.fail(words[0], "expected an action= word in the rule");
        p.error.word.clear();
        return false;
    }
    return true;
}

// Each side: [value, mask] [low, high] singles; the destination's entries
// follow the source's.
void lay_out_ports(Parser& p)
{
    RuleRecord& r = p.record;
    static const uint32_t mask_flag[2] = {RF_SRC_MASK, RF_DST_MASK};
    static const uint32_t range_flag[2] = {RF_SRC_RANGE, RF_DST_RANGE};
    size_t at = 0;
    for (int side = 0; side < 2; ++side) {
        const PortList& list = p.ports[side];
        if (list.has_mask) {
            r.flags |= mask_flag[side];
            r.ports[at++] = list.mask_value;
            r.ports[at++] = list.mask_bits;
        }
        if (list.has_range) {
            r.flags |= range_flag[side];
            r.ports[at++] = list.low;
            r.ports[at++] = list.high;
        }
        for (uint16_t port : list.singles)
            r.ports[at++] = port;
    }
    r.port_counts = static_cast<uint8_t>(p.ports[0].entries() | p.ports[1].entries() << 4);
}

// --- Formatting ------------------------------------------------------------

std::string decimal(uint64_t value)
{
    return std::to_string(value);
}

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string dotted(const uint8_t b[4])
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string format_address(uint32_t addr_field, uint32_t mask_field, bool negate)
{
    uint8_t addr[4], mask[4];
    std::memcpy(addr, &addr_field, 4);
    std::memcpy(mask, &mask_field, 4);
    std::string text = negate ? "!" : "";
    if (addr_field == 0 && mask_field == 0)
        return text + "any";
    uint32_t m = word_of(mask);
    if (m != 0 && m != 0xFFFFFFFFu && word_of(addr) == lowest_clear_bit(m))
        text += "0.0.0.0";
    else
        text += dotted(addr);
    uint32_t inverse = ~m;
    if ((inverse & (inverse + 1)) != 0)
        return text + "/" + dotted(mask);
    if (m == 0xFFFFFFFFu)
        return text;
    return text + "/" + decimal(static_cast<unsigned>(__builtin_popcount(m)));
}

// Best effort for odd port areas: whatever this writes, the check that
// follows decides whether it stands.
std::string format_ports(const RuleRecord& r, size_t first, size_t count, bool mask, bool range)
{
    std::string text;
    size_t at = first, end = first + count;
    auto append = [&](const std::string& item) {
        if (!text.empty())
            text += ",";
        text += item;
    };
    if (mask && at + 2 <= end) {
        append(decimal(r.ports[at]) + "&" + hex(r.ports[at + 1]));
        at += 2;
    }
    if (range && at + 2 <= end) {
        append(decimal(r.ports[at]) + "-" + decimal(r.ports[at + 1]));
        at += 2;
    }
    for (; at < end; ++at)
        append(decimal(r.ports[at]));
    return text;
}

std::string format_bits(uint8_t required, uint8_t forbidden, const BitNames& set)
{
    std::string text;
    for (int pass = 0; pass < 2; ++pass) {
        uint8_t bits = pass == 0 ? required : forbidden;
        for (size_t i = 0; i < set.count; ++i) {
            if (!(bits & set.names[i].bit))
                continue;
            if (!text.empty())
                text += ",";
            text += pass == 0 ? "+" : "-";
            text += set.names[i].name;
        }
    }
    return text;
}

std::string format_limit(uint64_t limit)
{
    static const char suffixes[] = {'G', 'M', 'K'};
    for (int i = 0; i < 3; ++i) {
        uint64_t scale = 1ull << (30 - 10 * i);
        if (limit % scale == 0)
            return decimal(limit / scale) + suffixes[i];
    }
    return decimal(limit);
}

std::string action_word(const RuleRecord& r)
{
    uint32_t code = r.flags & RF_ACTION_MASK;
    switch (code) {
    case ACTION_DENY: return "action=deny";
    case ACTION_ACCEPT: return "action=accept";
    case ACTION_COUNT: return "action=count";
    case ACTION_SKIPTO: return "action=skipto:" + decimal(r.skipto);
    default: return "action=code:" + decimal(code);
    }
}

// via=, or the direction and the interfaces one by one.
void add_interface_words(const RuleRecord& r, std::vector<std::string>* words)
{
    if ((r.flags & RF_VIA) == RF_VIA) {
        words->push_back("via=" + decimal(r.recv_if));
        return;
    }
    uint32_t dir = r.flags & (RF_IN | RF_OUT);
    if (dir == RF_IN)
        words->push_back("dir=in");
    else if (dir == RF_OUT)
        words->push_back("dir=out");
    else if (dir)
        words->push_back("dir=both");
    if (r.flags & RF_RECV_IF)
        words->push_back("recv-if=" + decimal(r.recv_if));
    if (r.flags & RF_SEND_IF)
        words->push_back("send-if=" + decimal(r.send_if));
}

void add_protocol_word(const RuleRecord& r, std::vector<std::string>* words)
{
    switch (r.protocol) {
    case 0: break;
    case 1: words->push_back("proto=icmp"); break;
    case 6: words->push_back("proto=tcp"); break;
    case 17: words->push_back("proto=udp"); break;
    default: words->push_back("proto=" + decimal(r.protocol)); break;
    }
}

// src= sport= dst= dport=. Port counts that overrun the table show no
// ports at all.
void add_endpoint_words(const RuleRecord& r, std::vector<std::string>* words)
{
    size_t source_count = r.port_counts & 0x0F;
    size_t dest_count = r.port_counts >> 4;
    std::string sport, dport;
    if (source_count + dest_count <= RULE_PORT_ENTRIES) {
        sport = format_ports(r, 0, source_count, r.flags & RF_SRC_MASK, r.flags & RF_SRC_RANGE);
        dport = format_ports(r, source_count, dest_count, r.flags & RF_DST_MASK,
                             r.flags & RF_DST_RANGE);
    }
    if (r.src_addr || r.src_mask || (r.flags & RF_SRC_INVERT))
        words->push_back("src=" + format_address(r.src_addr, r.src_mask, r.flags & RF_SRC_INVERT));
    if (!sport.empty())
        words->push_back("sport=" + sport);
    if (r.dst_addr || r.dst_mask || (r.flags & RF_DST_INVERT))
        words->push_back("dst=" + format_address(r.dst_addr, r.dst_mask, r.flags & RF_DST_INVERT));
    if (!dport.empty())
        words->push_back("dport=" + dport);
}

// icmp-types= ipopts= tcpopts= tcpflags= established limit=.
void add_match_words(const RuleRecord& r, std::vector<std::string>* words)
{
    if (r.flags & RF_ICMP_TYPES) {
        std::string types;
        for (unsigned t = 0; t < 128; ++t) {
            if (!(r.icmp_types[t / 32] & (1u << (t % 32))))
                continue;
            if (!types.empty())
                types += ",";
            types += decimal(t);
        }
        if (!types.empty())
            words->push_back("icmp-types=" + types);
    }
    std::string bits = format_bits(r.ipopt_required, r.ipopt_forbidden, ipopt_set);
    if (!bits.empty())
        words->push_back("ipopts=" + bits);
    bits = format_bits(r.tcpopt_required, r.tcpopt_forbidden, tcpopt_set);
    if (!bits.empty())
        words->push_back("tcpopts=" + bits);
    bits = format_bits(r.tcpflags_required, r.tcpflags_forbidden, tcpflag_set);
    if (!bits.empty())
        words->push_back("tcpflags=" + bits);
    if (r.match_flags & MF_ESTABLISHED)
        words->push_back("established");
    if (r.byte_limit)
        words->push_back("limit=" + format_limit(r.byte_limit));
}

std::string format_words(const RuleRecord& r)
{
    std::vector<std::string> words;
    if (r.number)
        words.push_back("number=" + decimal(r.number));
    words.push_back(action_word(r));
    if (r.flags & RF_LOG)
        words.push_back("log");
    add_interface_words(r, &words);
    add_protocol_word(r, &words);
    add_endpoint_words(r, &words);
    add_match_words(r, &words);

    std::string text;
    for (const std::string& word : words) {
        if (!text.empty())
            text += " ";
        text += word;
    }
    return text;
}

RuleRecord without_driver_state(const RuleRecord& record)
{
    RuleRecord copy;
    std::memcpy(&copy, &record, sizeof(copy));
    copy.next = 0;
    copy.packet_count = 0;
    copy.byte_count = 0;
    return copy;
}

}  // namespace

RuleLine rule_text_parse_line(std::string_view text, unsigned line_number)
{
    RuleLine result;
    std::vector<Word> words = split_words(text);
    if (words.empty())
        return result;

    Parser p;
    std::memset(&p.record, 0, sizeof(p.record));
    p.line = line_number;
    bool ok = true;
    for (const Word& word : words) {
        ok = parse_word(p, word);
        if (!ok)
            break;
    }
    if (ok && check_combination(p, words) && !p.seen[KEY_RAW])
        lay_out_ports(p);
    if (p.failed) {
        result.kind = RuleLineKind::error;
        result.error = p.error;
        return result;
    }
    result.kind = RuleLineKind::rule;
    std::memcpy(&result.record, &p.record, sizeof(p.record));
    return result;
}

RuleTextFile rule_text_parse_file(std::string_view text)
{
    RuleTextFile file;
    unsigned line_number = 0;
    while (!text.empty()) {
        ++line_number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        RuleLine parsed = rule_text_parse_line(line, line_number);
        if (parsed.kind == RuleLineKind::rule) {
            file.rules.push_back(parsed.record);
            file.rule_lines.push_back(line_number);
        } else if (parsed.kind == RuleLineKind::error) {
            file.errors.push_back(parsed.error);
        }
    }
    return file;
}

namespace {

// The length of the UTF-8 sequence that starts text, or 0 when it does not
// start one (a stray continuation byte, a lead byte without its followers).
size_t utf8_length(std::string_view text)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Appends the text as a terminal may be shown it: printable ASCII, tabs and
// whole UTF-8 characters as they are, every other byte (the control bytes
// of a binary file, a NUL, DEL, stray bytes of no character) as \xNN. When
// under is given, it gets as many columns of blank as the text takes, a
// tab for a tab, so that a caret written after it stands under what follows.
void append_shown(std::string* out, std::string_view text, std::string* under = nullptr)
{
    static const char digits[] = "0123456789abcdef";
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = c >= 0x80 ? utf8_length(text.substr(i)) : 1;
        if (c == '\t' || (c >= 0x20 && c < 0x7F) || length > 1) {
            out->append(text.substr(i, length));
            if (under)
                under->push_back(c == '\t' ? '\t' : ' ');
            i += length;
            continue;
        }
        out->append({'\\', 'x', digits[c >> 4], digits[c & 0x0F]});
        if (under)
            under->append(4, ' ');
        ++i;
    }
}

std::string shown(std::string_view text)
{
    std::string out;
    append_shown(&out, text);
    return out;
}

// The error's word and what was expected: `"dport=70000": expected ...`.
std::string error_detail(const RuleTextError& error)
{
    std::string text;
    if (!error.word.empty())
        text += "\"" + shown(error.word) + "\": ";
    return text + error.expected;
}

// How much of a long line is shown on either side of the word.
constexpr size_t shown_context = 60;

}  // namespace

std::string rule_text_error_message(const RuleTextError& error)
{
    return "line " + decimal(error.line) + ", column " + decimal(error.column) + ": " +
           error_detail(error);
}

std::string rule_text_diagnostic(std::string_view path, std::string_view source,
                                 const RuleTextError& error)
{
    while (!source.empty() && (source.back() == '\r' || source.back() == '\n'))
        source.remove_suffix(1);
    std::string text = shown(path) + ":" + decimal(error.line) + ":" + decimal(error.column) +
                       ": error: " + error_detail(error) + "\n";

    size_t at = error.column > 0 ? std::min<size_t>(error.column - 1, source.size()) : 0;
    size_t length = std::min(error.word.size(), source.size() - at);
    // A line of a binary file may be long: show the word with some of the
    // line on each side, and mark what was left out.
    size_t begin = at > shown_context ? at - shown_context : 0;
    size_t word_shown = std::min(length, shown_context);
    size_t end = std::min(source.size(), at + word_shown + shown_context);
    std::string line;
    std::string caret;
    if (begin > 0) {
        line += "...";
        caret += "   ";
    }
    append_shown(&line, source.substr(begin, at - begin), &caret);
    std::string word_text;
    std::string word_under;
    append_shown(&word_text, source.substr(at, word_shown), &word_under);
    line += word_text;
    append_shown(&line, source.substr(at + word_shown, end - at - word_shown));
    if (end < source.size())
        line += "...";
    caret += "^";
    if (word_under.size() > 1)
        caret.append(word_under.size() - 1, '~');
    return text + line + "\n" + caret;
}

std::string rule_text_raw(const RuleRecord& record)
{
    RuleRecord copy = without_driver_state(record);
    uint8_t bytes[RULE_RECORD_SIZE];
    std::memcpy(bytes, &copy, sizeof(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string text = "raw=";
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string rule_text_format(const RuleRecord& record)
{
    RuleRecord wanted = without_driver_state(record);
    std::string text = format_words(wanted);
    RuleLine back = rule_text_parse_line(text, 1);
    // The record is its 192-byte image with no padding (korvel.h pins every
    // offset); the ports/ICMP union only makes its type look otherwise.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison,cert-exp42-c,cert-flp37-c)
    if (back.kind == RuleLineKind::rule && std::memcmp(&back.record, &wanted, sizeof(wanted)) == 0)
        return text;
    return rule_text_raw(record);
}

bool rule_text_counts_nothing(const RuleRecord& record)
{
    uint32_t action = record.flags & RF_ACTION_MASK;
    return (action == ACTION_DENY || action == ACTION_SKIPTO) && record.packet_count == 0 &&
           record.byte_count == 0;
}

std::string rule_text_listing(const RuleRecord& record)
{
    std::string line = rule_text_format(record) + " # packets=" + decimal(record.packet_count) +
                       " bytes=" + decimal(record.byte_count);
    if (rule_text_counts_nothing(record))
        line += (record.flags & RF_ACTION_MASK) == ACTION_DENY ? " (deny rules count nothing)"
                                                               : " (skip-to rules count nothing)";
    return line;
}

// Edits between two words, a swap of neighbours counting as one (optimal
// string alignment), letters compared without case.
size_t rule_text_edit_distance(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string rule_text_file_report(std::string_view path, std::string_view whole,
                                  const RuleTextFile& rules)
{
    // The errors come in line order, so one pass over the lines finds each
    // error's line.
    std::string message;
    std::string_view rest = whole;
    unsigned line_number = 1;
    for (const RuleTextError& bad : rules.errors) {
        for (; line_number < bad.line; ++line_number) {
            size_t end = rest.find('\n');
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        std::string_view source = rest.substr(0, rest.find('\n'));
        message += (message.empty() ? "" : "\n") + rule_text_diagnostic(path, source, bad);
    }
    message += "\n" + std::string(path) + ": " + std::to_string(rules.errors.size()) + " bad line" +
               (rules.errors.size() == 1 ? "" : "s") + "; nothing was sent";
    return message;
}

bool rule_text_parse_u32(const std::string& text, uint32_t* value)
{
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (v > 0xFFFFFFFFu)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}
