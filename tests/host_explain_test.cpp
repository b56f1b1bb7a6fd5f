// korvel explain: one packet written as words, traced through a rule file
// or through a copy of a running host's rules, and the words it refuses.
#include "host_test_support.h"

using namespace host_test;

namespace {

const char* const explain_rules = "number=100 action=count log proto=tcp dport=80\n"
                                  "number=200 action=deny proto=tcp dport=23\n"
                                  "number=300 action=skipto:500 proto=udp\n"
                                  "number=400 action=deny proto=udp\n"
                                  "number=500 action=count proto=udp limit=100\n"
                                  "number=510 action=accept proto=udp dport=53\n"
                                  "number=600 action=deny ipopts=+rr\n"
                                  "number=700 action=accept dir=in recv-if=2 proto=tcp "
                                  "tcpflags=+syn,-ack\n"
                                  "number=800 action=accept dir=out proto=tcp tcpopts=+mss\n"
                                  "number=900 action=accept proto=icmp icmp-types=0\n"
                                  "number=1000 action=deny\n";

std::vector<std::string> explain_args(const std::vector<std::string>& source,
                                      const std::string& words)
{
    std::vector<std::string> args{"explain"};
    args.insert(args.end(), source.begin(), source.end());
    std::istringstream in(words);
    std::string word;
    while (in >> word)
        args.push_back(word);
    return args;
}

TEST(Explain, TracesOnePacketThroughARuleFile)
{
    TempDir dir;
    fs::path rules = dir.path / "rules.txt";
    write_text(rules, explain_rules);
    std::vector<std::string> source{"--rules", rules.string()};

    // The whole walk once: every rule reached, each with its reason.
    Ran full = korvel(
        explain_args(source, "proto=tcp src=10.0.0.1 sport=40000 dst=192.168.1.5 dport=80"));
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.out, "packet: in on if 1, tcp 10.0.0.1:40000 > 192.168.1.5:80\n"
                        "  rule   100  count   match: counted, goes on (logged)\n"
                        "  rule   200  deny    no match: destination port\n"
                        "  rule   300  skipto  no match: protocol\n"
                        "  rule   400  deny    no match: protocol\n"
                        "  rule   500  count   no match: protocol\n"
                        "  rule   510  accept  no match: protocol\n"
                        "  rule   600  deny    no match: IP options\n"
                        "  rule   700  accept  no match: interface\n"
                        "  rule   800  accept  no match: direction\n"
                        "  rule   900  accept  no match: protocol\n"
                        "  rule  1000  deny    match: drop\n"
                        "  => drop by rule 1000\n");

    const std::string base = "src=10.0.0.1 dst=192.168.1.5 ";
    const struct {
        std::string words;
        std::string header;  // the first line, after "packet: "
        std::string step;    // one line of the walk; empty: none checked
        std::string verdict;
    } cases[] = {
        {"proto=tcp sport=1 dport=23", "in on if 1, tcp 10.0.0.1:1 > 192.168.1.5:23",
         "  rule   200  deny    match: drop", "  => drop by rule 200"},
        {"proto=udp sport=5353 dport=53 len=60", "in on if 1, udp 10.0.0.1:5353 > 192.168.1.5:53",
         "  rule   300  skipto  match: skips ahead to rule 500", "  => forward by rule 510"},
        {"proto=udp sport=5353 dport=54", "in on if 1, udp 10.0.0.1:5353 > 192.168.1.5:54",
         "  rule   510  accept  no match: destination port", "  => drop by rule 1000"},
        {"proto=tcp sport=1 dport=22 ipopts=ts,rr", "in on if 1, tcp 10.0.0.1:1 > 192.168.1.5:22",
         "  rule   600  deny    match: drop", "  => drop by rule 600"},
        {"proto=tcp sport=1 dport=22 recv-if=2 tcpflags=syn",
         "in on if 2, tcp 10.0.0.1:1 > 192.168.1.5:22", "", "  => forward by rule 700"},
        {"proto=tcp sport=1 dport=22 dir=in recv-if=2 tcpflags=syn,ack",
         "in on if 2, tcp 10.0.0.1:1 > 192.168.1.5:22", "  rule   700  accept  no match: TCP flags",
         "  => drop by rule 1000"},
        {"proto=tcp sport=1 dport=22 send-if=3 tcpopts=timestamp,mss",
         "out on if 3, tcp 10.0.0.1:1 > 192.168.1.5:22", "", "  => forward by rule 800"},
        {"proto=tcp sport=1 dport=22 dir=out tcpopts=window,sack,cc",
         "out on if 1, tcp 10.0.0.1:1 > 192.168.1.5:22",
         "  rule   800  accept  no match: TCP options", "  => drop by rule 1000"},
        {"proto=icmp icmp-type=0", "in on if 1, icmp 10.0.0.1 > 192.168.1.5", "",
         "  => forward by rule 900"},
        {"proto=icmp", "in on if 1, icmp 10.0.0.1 > 192.168.1.5",
         "  rule   900  accept  no match: ICMP type", "  => drop by rule 1000"},
        // Cut after the IP header, the port tests cannot read their bytes.
        {"proto=tcp sport=1 dport=80 len=1500 cut=20", "in on if 1, tcp 10.0.0.1 > 192.168.1.5",
         "  rule   100  count   no match: packet too short for the test", "  => drop by rule 1000"},
        {"proto=47", "in on if 1, proto 47 10.0.0.1 > 192.168.1.5",
         "  rule   100  count   no match: protocol", "  => drop by rule 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        Ran ran = korvel(explain_args(source, base + c.words));
        ASSERT_EQ(ran.status, 0) << ran.err;
        std::vector<std::string> out = lines_of(ran.out);
        ASSERT_GE(out.size(), 2u) << ran.out;
        EXPECT_EQ(out.front(), "packet: " + c.header);
        EXPECT_EQ(out.back(), c.verdict) << ran.out;
        if (!c.step.empty()) {
            EXPECT_NE(std::find(out.begin(), out.end(), c.step), out.end()) << ran.out;
        }
    }
}

// The copy carries the host's counters, so a rule past its byte limit
// decides there as it would on the host; the host's listing and day file
// are the same before and after.
TEST(Explain, TracesThroughARunningHostsRulesAndLeavesItAsItIs)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    fs::path rules = serve.dir.path / "rules.txt";
    write_text(rules, explain_rules);
    ASSERT_EQ(serve.ctl({"load", rules.string()}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    PacketSpec dns;
    dns.dst = "192.168.1.5";
    dns.payload = 40;
    PacketSpec web = dns;
    web.protocol = 6;
    web.dport = 80;
    fs::path capture = serve.dir.path / "capture.pcap";
    write_pcap(capture, DLT_RAW,
               {CapturePacket{ipv4_packet(dns)}, CapturePacket{ipv4_packet(dns)},
                CapturePacket{ipv4_packet(web)}});
    Ran injected = serve.inject({capture.string()});
    ASSERT_EQ(injected.status, 0) << injected.err;
    // The log's writer takes its lines in a thread of its own.
    std::vector<std::string> log_before = serve.log_lines();
    for (int settled = 0, tries = 0; settled < 20 && tries < 2000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> now = serve.log_lines();
        settled = now == log_before && !now.empty() ? settled + 1 : 0;
        log_before = now;
    }
    ASSERT_FALSE(log_before.empty());

    Ran before = serve.ctl({"list"});
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_NE(before.out.find("number=500 action=count proto=udp limit=100 # packets=2 bytes=136"),
              std::string::npos)
        << before.out;
    std::vector<std::string> source{"--root", serve.root_text()};
    Ran limited = korvel(
        explain_args(source, "proto=udp src=10.0.0.1 sport=1025 dst=192.168.1.5 dport=53 len=68"));
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.err, "");
    EXPECT_EQ(limited.out, "packet: in on if 1, udp 10.0.0.1:1025 > 192.168.1.5:53\n"
                           "  rule   100  count   no match: protocol\n"
                           "  rule   200  deny    no match: protocol\n"
                           "  rule   300  skipto  match: skips ahead to rule 500\n"
                           "  rule   500  count   match, past its byte limit: drop\n"
                           "  => drop by rule 500\n");
    // A rule that logs, traced: its line would be written, and is not.
    Ran logged = korvel(explain_args(
        source, "proto=tcp src=10.0.0.1 sport=1025 dst=192.168.1.5 dport=80 tcpflags=ack"));
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_NE(logged.out.find("  rule   100  count   match: counted, goes on (logged)\n"),
              std::string::npos)
        << logged.out;

    Ran after = serve.ctl({"list"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(serve.log_lines(), log_before);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(Explain, RefusesBadDescriptionsNamingTheWord)
{
    TempDir dir;
    fs::path rules = dir.path / "rules.txt";
    write_text(rules, explain_rules);
    std::vector<std::string> source{"--rules", rules.string()};
    const std::string tcp = "proto=tcp src=10.0.0.1 dst=10.0.0.2 sport=1 ";
    const struct {
        std::string words;
        std::string error;  // after "korvel explain: "
    } cases[] = {
        {tcp + "dport=99999", "'dport=99999': expected a port 0-65535"},
        {"proto=tcp src=10.0.0.1 dst=10.0.0.2 dport=80", "expected a sport= word for a tcp packet"},
        {"src=10.0.0.1 dst=10.0.0.2", "expected a proto= word (a packet needs proto=, src= and "
                                      "dst=)"},
        {"", "expected a proto= word (a packet needs proto=, src= and dst=)"},
        {"proto=icmp src=10.0.0.1 dst=10.0.0.2 dport=80",
         "'dport=80': only for tcp and udp packets"},
        {"proto=udp src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2 tcpflags=syn",
         "'tcpflags=syn': only for tcp packets"},
        {"proto=gre src=10.0.0.1 dst=10.0.0.2",
         "'proto=gre': expected tcp, udp, icmp or a protocol 1-255"},
        {"proto=icmp src=10.0.0.256 dst=10.0.0.2", "'src=10.0.0.256': expected an address a.b.c.d"},
        {"proto=icmp src=10.0.0.1 dst=10.0.0.0/8", "'dst=10.0.0.0/8': expected an address a.b.c.d"},
        {tcp + "dport=80 dir=sideways", "'dir=sideways': expected dir=in or dir=out"},
        {tcp + "dport=80 dir=in send-if=2",
         "'send-if=2': an incoming packet has no send interface (dir=in)"},
        {tcp + "dport=80 recv-if=x", "'recv-if=x': expected an interface index 0-4294967295"},
        {tcp + "dport=80 tcpflags=syn,fyn",
         "'tcpflags=syn,fyn': 'fyn' is no TCP flag; expected a comma list of ack, fin, psh, rst, "
         "syn, urg"},
        {tcp + "dport=80 tcpopts=mss,", "'tcpopts=mss,': '' is no TCP option; expected a comma "
                                        "list of cc, mss, sack, timestamp, window"},
        {tcp + "dport=80 ipopts=nop", "'ipopts=nop': 'nop' is no IP option; expected a comma list "
                                      "of lsrr, rr, ssrr, ts"},
        {tcp + "dport=80 ipopts=rr len=40",
         "'len=40': expected the IP total length, 48-65535 for these headers"},
        {tcp + "dport=80 cut=19", "'cut=19': expected the bytes handed over, 20 (the IP header) "
                                  "to 40 (the total length)"},
        {"proto=icmp src=10.0.0.1 dst=10.0.0.2 icmp-code=256",
         "'icmp-code=256': expected an ICMP code 0-255"},
        {tcp + "dport=80 proto=udp", "'proto=udp': given twice (first as 'proto=tcp')"},
        {tcp + "dport=80 syn", "'syn': expected KEY=VALUE, e.g. proto=tcp"},
        {tcp + "dport=80 flags=syn",
         "'flags=syn': unknown word; a packet's words are proto= src= dst= sport= dport= dir= "
         "recv-if= send-if= tcpflags= tcpopts= ipopts= icmp-type= icmp-code= len= cut="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        Ran ran = korvel(explain_args(source, c.words));
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.err, "korvel explain: " + c.error + "\n");
        EXPECT_EQ(ran.out, "");
    }

    const std::string good = "proto=icmp src=10.0.0.1 dst=10.0.0.2";
    Ran missing = korvel(explain_args({"--rules", (dir.path / "none.txt").string()}, good));
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "korvel explain: cannot read " + (dir.path / "none.txt").string() +
                               ": No such file or directory\n");
    Ran both = korvel(explain_args({"--rules", rules.string(), "--root", dir.path.string()}, good));
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err.rfind("korvel explain: ", 0), 0u) << both.err;
    // No host serves there: a failure at run time, not a bad description.
    Ran nobody = korvel(explain_args({"--root", (dir.path / "root").string()}, good));
    EXPECT_EQ(nobody.status, 1);
    EXPECT_NE(nobody.err.find("korvel explain: "), std::string::npos) << nobody.err;
}

}  // namespace
