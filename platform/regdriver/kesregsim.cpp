// kesregsim: tells the driver what a kernel would learn from the network. A client
// appears (and is given an address), a client's traffic is counted, or the driver is
// told to refuse the next request of a command code (to drive refusal paths in tests).
//
//   kesregsim appear --mac M [--oip A] [--vlan V] [--router-mac M] [--room R --port P]
//   kesregsim traffic --mac M [--in N] [--out N] [--pkts-in N] [--pkts-out N] [--idle S]
//   kesregsim refuse --command CODE

#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns one command line into one simulation request to the driver and reports the outcome. main
// picks the verb, hands refuse to its own function, and otherwise fills a zeroed KestRegStr from
// option and value pairs before a single kest::channel_request. Values are checked as they are
// read, so a bad one ends the program before anything is sent. A failure returns 1 with a message
// on stderr; a successful appear prints the assigned address on stdout, where a script can capture
// it.
int usage()
{
    fprintf(stderr, "usage: kesregsim appear --mac M [--oip A] [--vlan V] [--router-mac M] [--room "
                    "R --port P]\n"
                    "       kesregsim traffic --mac M [--in N] [--out N] [--pkts-in N] [--pkts-out "
                    "N] [--idle S]\n"
                    "       kesregsim refuse --command CODE\n");
    return 1;
}

// A whole unsigned decimal number no larger than max.
bool parse_number(const char *text, uint64_t max, uint64_t *out)
{
    // strtoull itself accepts leading spaces and a sign, and would turn "-1" into a huge number,
    // so the first character must be a digit. This also turns away an empty text.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // The end pointer catches trailing text such as "12x". With max 4095, "4095" passes and "4096"
    // does not. *out is written on success only.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

int bad(const char *option, const char *value, const char *what)
{
    fprintf(stderr, "kesregsim: %s %s: %s\n", option, value, what);
    return 1;
}

// The driver refuses the next request of the command code, once.
int refuse(int argc, char **argv)
{
    uint64_t code = 0;
    if (argc != 4 || std::string(argv[2]) != "--command")
        return usage();
    // Zero is turned away here because driver_request takes positive codes only.
    if (!parse_number(argv[3], uint64_t(INT32_MAX), &code) || code == 0)
        return bad("--command", argv[3], "not a command code (1 to 2147483647)");
    int32_t rec = int32_t(code);
    if (kest::channel_request(KEST_SIM_REFUSE, 0, &rec, nullptr, sizeof rec) != 1) {
        fprintf(stderr,
                "kesregsim: the driver did not take the refusal: it is halted or not running\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string verb = argv[1];
    if (verb == "refuse")
        return refuse(argc, argv);
    bool appear = verb == "appear";
    if (!appear && verb != "traffic")
        return usage();

    // Fields whose option is not given stay zero, which the driver reads as not given for the
    // original IP, the VLAN and the router MAC.
    KestRegStr q{};
    const char *mac_text = "";
    bool have_mac = false, have_room = false, have_port = false;
    for (int i = 2; i < argc; i++) {
        std::string opt = argv[i];
        // Each option takes a value, so an option in last place is a usage error.
        if (i + 1 >= argc)
            return usage();
        const char *val = argv[++i];
        uint64_t n = 0;
        if (opt == "--mac") {
            if (mtob(val, q.mac) != 1)
                return bad("--mac", val, "not a MAC address (give aa:bb:cc:dd:ee:ff)");
            have_mac = true;
            mac_text = val;
        } else if (appear && opt == "--oip") {
            if (!kest::parse_ipv4(val, &q.origIP))
                return bad("--oip", val, "not a dotted IPv4 address");
        } else if (appear && opt == "--vlan") {
            if (!parse_number(val, 4095, &n))
                return bad("--vlan", val, "not a VLAN id (0 to 4095)");
            q.vlan = uint16_t(n);
        } else if (appear && opt == "--router-mac") {
            if (mtob(val, q.routerMAC) != 1)
                return bad("--router-mac", val, "not a MAC address (give aa:bb:cc:dd:ee:ff)");
        } else if (appear && opt == "--room") {
            if (strlen(val) > KEST_CURR_ROOM_MAX)
                return bad("--room", val, "longer than 19 characters");
            // Copied without its terminator; the driver's copy_room bounds its own read with
            // strnlen.
            memcpy(q.currRoom, val, strlen(val));
            have_room = true;
        } else if (appear && opt == "--port") {
            if (!parse_number(val, UINT32_MAX, &n))
                return bad("--port", val, "not a port number");
            q.currPort = uint32_t(n);
            have_port = true;
        } else if (!appear &&
                   (opt == "--in" || opt == "--out" || opt == "--pkts-in" || opt == "--pkts-out")) {
            if (!parse_number(val, UINT64_MAX, &n))
                return bad(opt.c_str(), val, "not a count");
            (opt == "--in"        ? q.bytesIn
             : opt == "--out"     ? q.bytesOut
             : opt == "--pkts-in" ? q.pktsIn
                                  : q.pktsOut) = n;
        } else if (!appear && opt == "--idle") {
            if (!parse_number(val, uint64_t(INT32_MAX), &n))
                return bad("--idle", val, "not a number of seconds");
            // For traffic this field carries idle seconds, not a time: the driver subtracts it
            // from its clock, so 30 at time 1000 gives a last use of 970.
            q.lastUsed = int64_t(n);
        } else {
            return usage();
        }
    }
    if (!have_mac) {
        fprintf(stderr, "kesregsim: --mac is required\n");
        return 1;
    }
    // For a known client the driver writes room and port together when either is given, so one
    // alone would wipe the other.
    if (have_room != have_port) {
        fprintf(stderr, "kesregsim: --room and --port go together\n");
        return 1;
    }

    KestRegStr reply{};
    if (kest::channel_request(appear ? KEST_SIM_APPEAR : KEST_SIM_TRAFFIC, 0, &q, &reply,
                              sizeof(q)) != 1) {
        if (appear)
            fprintf(stderr,
                    "kesregsim: the driver refused the client %s: it is blocked or filtered, the "
                    "driver is halted, no address is free, or the driver is not running\n",
                    mac_text);
        else
            fprintf(stderr,
                    "kesregsim: the driver refused the traffic: the MAC is unknown (make it appear "
                    "first), the driver is halted, or the driver is not running\n");
        return 1;
    }
    if (appear) {
        char ip[16];
        printf("%s\n", ipconvert(reply.assignedIP, ip));
    }
    return 0;
}
