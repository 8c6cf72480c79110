// libkest's helpers that reach no driver: key parsing, the printed entry and health
// counters, and the web-hooks form of an entry.
#include "platform/kest/kest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A final newline adds no empty entry, so the size of the result is the number of printed lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// Compares whole lines, so stray text before or after the wanted content fails where a substring
// search would pass.
bool has_line(const std::vector<std::string> &lines, const std::string &want)
{
    for (const auto &l : lines)
        if (l == want)
            return true;
    return false;
}

TEST(KestMACIPrec, FillsTheAddressOrTheMacAndNothingElse)
{
    struct Case {
        const char *text;
        int result;
        uint32_t aip;
        uint8_t mac0, mac5;
    } cases[] = {
        {"10.1.2.3", 1, 0x0A010203, 0xEE, 0xEE},
        {"255.255.255.255", 1, 0xFFFFFFFF, 0xEE, 0xEE},
        {"0.0.0.0", 1, 0, 0xEE, 0xEE},
        {"00:11:22:33:44:55", 1, 0x77777777, 0x00, 0x55},
        {"0A-1B-2C-3D-4E-5F", 1, 0x77777777, 0x0A, 0x5F},
        {"10.1.2.300", 0, 0x77777777, 0xEE, 0xEE},
        {"garbage", 0, 0x77777777, 0xEE, 0xEE},
        {nullptr, 0, 0x77777777, 0xEE, 0xEE},
    };
    for (const Case &c : cases) {
        KestRegStr r;
        // The fill patterns make an untouched field recognisable: 0xEE in the MAC and 0x77777777
        // in the address.
        memset(&r, 0xEE, sizeof r);
        r.assignedIP = 0x77777777;
        KestRegStr before = r;
        EXPECT_EQ(kestMACIPrec(c.text, &r), c.result) << (c.text ? c.text : "null");
        EXPECT_EQ(r.assignedIP, c.aip) << (c.text ? c.text : "null");
        EXPECT_EQ(r.mac[0], c.mac0);
        EXPECT_EQ(r.mac[5], c.mac5);
        // Only assignedIP (72..75) and mac (60..65) may change.
        for (size_t i = 0; i < sizeof r; i++) {
            // Comparing raw bytes covers the members not named here and any padding. ASSERT stops
            // at the first wrong byte instead of reporting hundreds.
            if (!(i >= 60 && i < 66) && !(i >= 72 && i < 76)) {
                ASSERT_EQ(reinterpret_cast<uint8_t *>(&r)[i],
                          reinterpret_cast<uint8_t *>(&before)[i])
                    << "byte " << i;
            }
        }
    }
    // Two calls fill both keys.
    KestRegStr r{};
    // The second call must leave the address set by the first in place.
    kestMACIPrec("10.0.0.9", &r);
    kestMACIPrec("00:00:00:00:00:09", &r);
    EXPECT_EQ(r.assignedIP, 0x0A000009u);
    EXPECT_EQ(r.mac[5], 9);
}

// A room stored through the web front end may hold terminal controls: they are shown as
// \xNN, never sent to the terminal of the operator reading the entry.
TEST(DisplayDriverRecord, ControlCharactersOfARoomAreShownEscaped)
{
    KestRegStr r{};
    // The literal is split because a hex escape takes every hex digit that follows: "\x072" would
    // be read as one character, not as 07 and then "2".
    strcpy(r.origRoom, "1\x1b]0;owned\x07"
                       "2");
    strcpy(r.currRoom, "a\nb\x7f");
    testing::internal::CaptureStdout();
    DisplayDriverRecord(&r);
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(has_line(lines, "ORIG ROOM = <1\\x1b]0;owned\\x072>"));
    EXPECT_TRUE(has_line(lines, "CURR ROOM = <a\\x0ab\\x7f>"));
    // The newline inside the room would add a line if it were printed raw, so the count checks the
    // escaping too.
    EXPECT_EQ(lines.size(), 45u) << "one line per member";
}

TEST(DisplayDriverRecord, PrintsEveryMemberLabelledOnePerLine)
{
    KestRegStr r{};
    memset(r.origRoom, 'o', sizeof r.origRoom); // unterminated: printed within its field
    strcpy(r.currRoom, "C12");
    r.origPort = 11;
    r.currPort = 12;
    uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    memcpy(r.mac, mac, 6);
    // 0xC0A80001 reads as C0 A8 00 01, that is 192.168.0.1.
    r.origIP = 0xC0A80001;
    r.assignedIP = 0x0A000001;
    r.flags = 0x1004;
    r.vlan = 300;
    // Larger than 32 bits, so a narrowed print would show another number. The -7 below does the
    // same for the sign.
    r.bytesIn = 123456789012ull;
    r.counters[0] = 5;
    r.counters[1] = -7;
    r.uid = 44;
    r.qid = 45;
    r.nipPri = 3;
    r.authConcPort = 9000;
    testing::internal::CaptureStdout();
    DisplayDriverRecord(&r);
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(lines.size(), 45u) << "one line per member";
    const char *expected[] = {
        "ORIG ROOM = <oooooooooooooooooooooooooooooooo>",
        "ORIG PORT = 11",
        "CURR ROOM = <C12>",
        "CURR PORT = 12",
        "MAC = 00:1a:2b:3c:4d:5e",
        "ORIG IP = 192.168.0.1",
        "ASSIGNED IP = 10.0.0.1",
        "FLAGS = 0x00001004",
        "VLAN = 300",
        "BYTES IN = 123456789012",
        "COUNTERS = 5/-7",
        "UID = 44",
        "QID = 45",
        "NIP PRI = 3",
        "AUTH CONC PORT = 9000",
    };
    for (const char *e : expected)
        EXPECT_TRUE(has_line(lines, e)) << e;
    // These members are checked by the start of the line only, which leaves the printed form of
    // their values open.
    for (const char *label : {"INTERFACE IP = ", "CREATED = ", "LAST USED IP = ", "PKTS OUT LOG = ",
                              "COUNTER INDEX = ", "SUCCESSOR AIP = ", "RAI MAC = ", "FLAGS3 = ",
                              "NIP DURATION = ", "REG VLAN = ", "AUTH CONC MAC = "}) {
        bool found = false;
        for (const auto &l : lines)
            found |= l.rfind(label, 0) == 0;
        EXPECT_TRUE(found) << label;
    }
}

TEST(KestDisplayStats, PrintsTheLabelledCountersBySection)
{
    KestHealthStr s;
    // Each value carries its own index, so a printed number tells which counter was put under a
    // label: 1015 is counter 15.
    for (int i = 0; i < KEST_HEALTH_COUNTERS; i++)
        s.counter[i] = 1000 + i;
    s.counter[2] = 5000000000ll; // beyond 32 bits
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    kestDisplayStats(out, s);
    // The stream must be closed before buf and len are read, since open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller, hence the free.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    std::vector<std::string> lines = lines_of(text);
    // Indexes 0 to 69 without 37 make 69 counter lines, 74 with the titles.
    EXPECT_EQ(lines.size(), 5u + 69u) << "five titles and every counter but 37";
    size_t at = 0;
    for (const char *title : {"DRIVER", "ARP", "IPFW", "NAT INPUT", "NAT OUTPUT"}) {
        size_t p = text.find(std::string(title) + "\n", at);
        ASSERT_NE(p, std::string::npos) << title;
        // Moving the start past each title found makes the loop check their order as well as their
        // presence.
        at = p + 1;
    }
    // The value on the first line of the section whose label is exactly this one.
    auto value_of = [&](const std::string &section, const std::string &label) {
        // Starting at the section title matters because labels repeat: UNKNOWN is 1048 under NAT
        // INPUT and 1069 under NAT OUTPUT. A missing section or label gives an empty string, which
        // fails the comparison without reading out of range.
        size_t start = text.find(section + "\n");
        size_t p = text.find("\n  " + label + " ", start + section.size());
        if (start == std::string::npos || p == std::string::npos)
            return std::string();
        size_t e = text.find('\n', p + 1);
        std::string l = text.substr(p + 1, e - p - 1);
        return l.substr(l.find_last_of(' ') + 1);
    };
    EXPECT_EQ(value_of("DRIVER", "TOTAL ENTRIES"), "1000");
    EXPECT_EQ(value_of("DRIVER", "REGISTERED ENTRIES"), "5000000000");
    EXPECT_EQ(value_of("DRIVER", "HASH POOL EXPANSIONS OK"), "1012");
    EXPECT_EQ(value_of("ARP", "FAILED MATCHED"), "1015");
    EXPECT_EQ(value_of("IPFW", "TEST SUCCESS"), "1022");
    EXPECT_EQ(value_of("NAT INPUT", "IP DISCARD"), "1038");
    EXPECT_EQ(value_of("NAT INPUT", "UNKNOWN"), "1048");
    EXPECT_EQ(value_of("NAT OUTPUT", "OUTPUT"), "1049");
    EXPECT_EQ(value_of("NAT OUTPUT", "UNKNOWN"), "1069");
    // A plain search is enough, as none of the other values contains these digits.
    EXPECT_EQ(text.find("1037"), std::string::npos) << "counter 37 is not reported";
}

TEST(CopyKestRegStrToKestRegWebHooksStr, FillsEverythingButTheSwitchOutputs)
{
    KestRegStr r;
    memset(&r, 0, sizeof r);
    r.assignedIP = 0x0A000001;
    r.origIP = 0x0A000002;
    r.interfaceIP = 0x0A0000FE;
    r.mac[5] = 0x42;
    r.flags = 0x1004;
    r.flags2 = 0x80;
    r.flags3 = 0x3;
    r.origPort = 7;
    r.currPort = 8;
    memset(r.origRoom, 'r', sizeof r.origRoom); // unterminated
    memset(r.currRoom, 'c', sizeof r.currRoom);
    r.vlan = 10;
    r.vlanGroup = 11;
    r.counters[0] = 1;
    r.counters[1] = 2;
    r.created = 100;
    r.registered = 200;
    r.regExpires = 300;
    r.entryExpires = 400;
    r.lastUsed = 500;
    r.nip = 0x01020304;
    r.predecessorAIP = 5;
    r.successorAIP = 6;
    r.uid = 12;
    r.qid = 13;
    KestRegWebHooksStr w;
    // The 0xAB fill separates bytes the copy wrote, even with zero, from bytes it left alone.
    memset(&w, 0xAB, sizeof w);
    CopyKestRegStrToKestRegWebHooksStr(&r, &w);
    // The 14 bytes from 104 to 117 must still hold the fill, so a caller can have its switch
    // results there before or after the copy.
    for (size_t i = 104; i < 118; i++)
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&w)[i], 0xAB)
            << "switch output byte " << i << " is the caller's";
    EXPECT_EQ(w.assignedIP, r.assignedIP);
    EXPECT_EQ(w.origIP, r.origIP);
    EXPECT_EQ(w.interfaceIP, r.interfaceIP);
    EXPECT_EQ(w.mac[5], 0x42);
    EXPECT_EQ(w.flags, 0x1004u);
    EXPECT_EQ(w.flags2, 0x80u);
    EXPECT_EQ(w.flags3, 0x3u);
    EXPECT_EQ(w.origPort, 7u);
    EXPECT_EQ(w.currPort, 8u);
    // The source rooms have no terminator, yet the copies must end in one: the text is cut to 31
    // and 19 characters, which also keeps these string constructions within the field.
    EXPECT_EQ(std::string(w.origRoom), std::string(31, 'r'));
    EXPECT_EQ(std::string(w.currRoom), std::string(19, 'c'));
    EXPECT_EQ(w.vlan, 10);
    EXPECT_EQ(w.vlanGroup, 11);
    EXPECT_EQ(w.counters[1], 2);
    EXPECT_EQ(w.created, 100);
    EXPECT_EQ(w.registered, 200);
    EXPECT_EQ(w.regExpires, 300);
    EXPECT_EQ(w.entryExpires, 400);
    EXPECT_EQ(w.lastUsed, 500);
    EXPECT_EQ(w.nip, 0x01020304u);
    EXPECT_EQ(w.predecessorAIP, 5u);
    EXPECT_EQ(w.successorAIP, 6u);
    EXPECT_EQ(w.uid, 12);
    EXPECT_EQ(w.qid, 13);
    // The reserved members must be cleared; a copy that skipped them would leave 0xAB here.
    EXPECT_EQ(w.reserved14[0], 0);
    EXPECT_EQ(w.reserved118[0], 0);
}

} // namespace
