// keshook: sends one request to the daemon's web-hooks socket, as the web front end
// does, and prints every packet of the answer.
//
//   keshook [--json] [--socket PATH] [--timeout SECONDS] [--pkt-ver N] TYPE [FIELD...]
//   keshook [...] --file RECORD TYPE
//   keshook -h
//
// Exit status: 0 when the final reply is a success, 1 when it is a failure (-1), 2 when
// no answer came: the socket cannot be reached, the daemon did not answer within the
// timeout or closed the connection, or the command line is wrong (and when a reply could
// not be printed).

#include "webhooks/keshook.h"

#include "platform/kestutil/kestutil.h"
#include "webpackets/web_fields.h"

#include <getopt.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

std::string kest::hook::json_text(const Json &value)
{
    // Indent -1 keeps the whole value on one line, and false leaves other non-ASCII characters as
    // UTF-8. The replace handler puts U+FFFD where a string is not valid UTF-8; the default
    // handler would throw. The loop below also relies on the result being valid UTF-8.
    const std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
        const auto c = static_cast<unsigned char>(dumped[i]);
        const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
        // In valid UTF-8, 0xc2 only leads a character: 0xc2 0x80..0x9f is U+0080..U+009F.
        if (c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c == 0x7f ? c : next);
            out += esc;
            // Skips the second byte of a two-byte character, which the escape already covers; for
            // 0x7f this adds 0.
            i += c == 0xc2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void kest::hook::print_json(const Json &line) { printf("%s\n", json_text(line).c_str()); }

namespace {

constexpr int EXIT_SUCCESS_REPLY = 0;
constexpr int EXIT_FAILURE_REPLY = 1;
// Also returned for local errors, such as a bad option or an unreadable record file, so a script
// cannot tell those from a silent daemon by the status alone.
constexpr int EXIT_NO_ANSWER = 2;

// ------------------------------------------------------------------ printing

using kest::hook::Json;
using kest::hook::json_text;
using kest::hook::print_json;

// The text of a packet: up to its first NUL, at most the payload.
std::string_view packet_text(const gui_packet &p)
{
    // The view points into the packet and must not outlive it. A payload with no NUL gives all
    // GUI_UDATA_SIZE bytes, so the end of the view need not be a terminator.
    const char *t = reinterpret_cast<const char *>(p.udata);
    return {t, strnlen(t, GUI_UDATA_SIZE)};
}

// The cast to a signed type makes the failure reply show as -1 instead of 4294967295; print_header
// does the same for the plain form.
Json header_json(const gui_packet &p)
{
    Json h = Json::object();
    h["type"] = static_cast<int32_t>(kest::web::packet_type(p));
    h["more"] = kest::web::packet_more(p);
    h["packetnum"] = kest::web::packet_number(p);
    return h;
}

void print_header(const gui_packet &p)
{
    printf("type=%d more=%" PRIu32 " packetnum=%" PRIu32 "\n",
           static_cast<int32_t>(kest::web::packet_type(p)), kest::web::packet_more(p),
           kest::web::packet_number(p));
}

void print_text(const gui_packet &p, bool json)
{
    if (json) {
        Json line = header_json(p);
        // The bytes are stored unchecked; text that is not valid UTF-8 is dealt with only when
        // json_text dumps the line.
        line["text"] = std::string(packet_text(p));
        print_json(line);
        return;
    }
    // A reply with empty text prints its header line alone, with no blank line after it.
    print_header(p);
    std::string_view t = packet_text(p);
    if (!t.empty())
        printf("%s\n", kest::terminal_text(t).c_str());
}

using kest::web::RecordField;
using kest::web::Show;

// The JSON value of a member: numbers and times (seconds) as numbers, the rest as text.
Json field_json(const unsigned char *rec, const RecordField &f)
{
    // Tested first, so a U64 member is read through field_u64 and never reaches the field_number
    // branch.
    if (f.show == Show::U64)
        return kest::web::field_u64(rec, f);
    if (kest::web::is_number(f.show))
        return kest::web::field_number(rec, f);
    return kest::web::field_text(rec, f);
}

// The plain text of a member: times with their time text, texts with controls shown as
// \xNN.
std::string plain_text(const unsigned char *rec, const RecordField &f)
{
    // A time of 0 prints as a bare "0"; any other value prints the seconds followed by the time
    // text in brackets.
    if (f.show == Show::Time) {
        const int64_t t = kest::web::field_number(rec, f);
        char buf[32];
        time_t tt = static_cast<time_t>(t);
        return std::to_string(t) + (t ? std::string(" (") + tconvert(&tt, buf) + ")" : "");
    }
    // Only members that are not numbers can carry bytes from outside, so only they go through
    // terminal_text.
    const std::string text = kest::web::field_text(rec, f);
    return kest::web::is_number(f.show) ? text : kest::terminal_text(text);
}

// Both output forms walk the same field list over the payload, so a member added to the list shows
// up in JSON and in plain text alike. In JSON the members sit under "record", apart from the
// header's own keys.
void print_record(const gui_packet &p, std::span<const RecordField> fields, bool json)
{
    if (json) {
        Json record = Json::object();
        for (const RecordField &f : fields)
            record[f.name] = field_json(p.udata, f);
        Json line = header_json(p);
        line["record"] = std::move(record);
        print_json(line);
        return;
    }
    print_header(p);
    for (const RecordField &f : fields)
        printf("  %-15s %s\n", f.name, plain_text(p.udata, f).c_str());
}

void print_webhooks_record(const gui_packet &p, bool json)
{
    print_record(p, kest::web::webhooks_fields(), json);
}
void print_raw_record(const gui_packet &p, bool json)
{
    print_record(p, kest::web::reg_fields(), json);
}
void print_report(const gui_packet &p, bool json)
{
    // The qualified name calls the three-argument function of kest::hook, not this wrapper. The
    // header object is built only for JSON; the plain form is handed a null value.
    kest::hook::print_report(p, json, json ? header_json(p) : Json());
}

// One printer per reply kind; every type not listed is a text.
struct Printer {
    // Compared with packet_type() of the reply, not with the type of the request.
    uint32_t type;
    void (*print)(const gui_packet &, bool json);
};
// A binary reply kind needs a row here. Without one it falls through to print_text, which stops at
// the first NUL and would show only the start of the record.
constexpr Printer PRINTERS[] = {
    {GUI_WEBHOOKS_ENTRY, print_webhooks_record},
    {GUI_RESOLVED_ENTRY, print_webhooks_record},
    {GUI_RAW_ENTRY, print_raw_record},
    {GUI_HEALTH_DATA, print_report},
    {GUI_DRIVER_DATA, print_report},
};

// false after a message when the packet could not be printed (no memory was left).
bool print_packet(const gui_packet &p, bool json)
{
    // Building strings and JSON can throw. Caught here, an exception becomes a message and false,
    // and main then ends with status 2 instead of aborting.
    try {
        for (const Printer &pr : PRINTERS)
            if (pr.type == kest::web::packet_type(p)) {
                pr.print(p, json);
                return true;
            }
        print_text(p, json);
        return true;
    } catch (const std::exception &e) {
        fprintf(stderr, "keshook: cannot print reply packet %" PRIu32 ": %s\n",
                kest::web::packet_number(p), e.what());
        return false;
    }
}

// ------------------------------------------------------------------ the replies

// The reply packets of the connection, taken from the socket as many at a time as have
// arrived.
struct Replies {
    int fd;
    size_t begin = 0, end = 0;
    unsigned char buf[64 * GUI_PACKET_SIZE];
};
enum class Got { Packet, TimedOut, Closed };

// The next reply packet into *out. Standard output is flushed before every wait for the
// daemon; the socket's receive timeout is the wait for each packet.
Got next_reply(Replies &r, gui_packet *out)
{
    while (r.end - r.begin < GUI_PACKET_SIZE) {
        if (r.begin > 0) {
            memmove(r.buf, r.buf + r.begin, r.end - r.begin);
            r.end -= r.begin;
            r.begin = 0;
        }
        ssize_t n = recv(r.fd, r.buf + r.end, sizeof r.buf - r.end, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            fflush(stdout);
            n = recv(r.fd, r.buf + r.end, sizeof r.buf - r.end, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Got::TimedOut;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Got::Closed;
        r.end += static_cast<size_t>(n);
    }
    kest_gui_UnpackPacket({r.buf + r.begin, GUI_PACKET_SIZE}, out);
    r.begin += GUI_PACKET_SIZE;
    return Got::Packet;
}

// ------------------------------------------------------------------ the request

void usage(FILE *out)
{
    fprintf(
        out,
        "usage: keshook [--json] [--socket PATH] [--timeout SECONDS] [--pkt-ver N] TYPE "
        "[FIELD...]\n"
        "       keshook [options] --file RECORD TYPE\n"
        "       keshook [options] --filter NAME=VALUE [NAME=VALUE...]\n"
        "Sends one request to the daemon's web-hooks socket and prints every reply packet.\n"
        "TYPE is a request type's number or name; the FIELDs are joined by \"DELIM\".\n"
        "  --json           one JSON object per reply packet\n"
        "  --file RECORD    the payload is the binary record in that file (at most 1024 bytes)\n"
        "  --filter COND    request 43 with the raw-entries filter of the conditions NAME=VALUE\n"
        "                   (every further argument is one more): mac, assignedIP, routerMAC and\n"
        "                   raiMAC take /LENGTH for a pattern (mac=aa:bb:cc:00:00:00/3); flags,\n"
        "                   flags2, flags3 need every bit; origIP, interfaceIP, nip, origPort,\n"
        "                   currPort, vlan, uid, created, registered, regExpires, entryExpires,\n"
        "                   lastUsed, origRoom, currRoom must be equal\n"
        "  --socket PATH    the socket (default %s)\n"
        "  --timeout S      seconds to wait for each reply packet (default 10)\n"
        "  --pkt-ver N      the packet version to send (default 1; the daemon answers only 1)\n"
        "Exit status: 0 success reply, 1 failure reply, 2 no answer or a wrong command line.\n"
        "\nRequest types (number, name, success reply type):\n",
        kest::path(GUI_SOCKET_PATH).c_str());
    // Listed straight from the table, so a new request type appears in the help without a change
    // here.
    for (const GuiRequestName &r : GUI_REQUEST_NAMES)
        fprintf(out, "  %5u  %-36s %u\n", r.number, r.name, r.success);
}

// The request type of a number or a name (either case); 0 with a message when unknown.
bool parse_type(const char *arg, uint32_t *type)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(arg, &end, 10);
    // The whole argument must be digits that fit 32 bits. "43" is taken as a number; "43x" and
    // 4294967296 go on to the name lookup. The *arg test is needed because strtoul accepts an
    // empty string as 0 with end at its terminator.
    if (*arg && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFul) {
        // A number the table does not know is sent all the same: the daemon answers it.
        *type = static_cast<uint32_t>(n);
        return true;
    }
    std::string upper(arg);
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (const GuiRequestName *r = kest::web::request_by_name(upper)) {
        *type = r->number;
        return true;
    }
    fprintf(stderr, "keshook: unknown request type %s; keshook -h lists them\n", arg);
    return false;
}

bool read_record(const char *path, std::vector<unsigned char> *out)
{
    kest::UniqueFile f(fopen(path, "rb"));
    if (!f) {
        fprintf(stderr, "keshook: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    // One byte more than a payload holds, so that a file that is too large shows itself: 1024
    // bytes pass, while a read of 1025 is refused without having to ask for the file's size.
    out->resize(GUI_UDATA_SIZE + 1);
    size_t n = fread(out->data(), 1, out->size(), f.get());
    if (n > GUI_UDATA_SIZE) {
        fprintf(stderr, "keshook: %s holds more than the %zu bytes of a packet's payload\n", path,
                GUI_UDATA_SIZE);
        return false;
    }
    out->resize(n);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool json = false;
    std::string socket_path = kest::path(GUI_SOCKET_PATH);
    const char *record_file = nullptr;
    std::vector<std::string> filter;
    int timeout = 10;
    uint32_t pkt_ver = GUI_PKT_VER;
    static const option longopts[] = {
        {"json", no_argument, nullptr, 'j'},          {"socket", required_argument, nullptr, 's'},
        {"timeout", required_argument, nullptr, 't'}, {"file", required_argument, nullptr, 'f'},
        {"pkt-ver", required_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'},
        {"filter", required_argument, nullptr, 'F'},  {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "+hjs:t:f:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = true; break;
        case 's': socket_path = optarg; break;
        case 'f': record_file = optarg; break;
        case 'F': filter.push_back(optarg); break;
        case 't':
            timeout = s_atoi(optarg);
            if (timeout <= 0) {
                fprintf(stderr, "keshook: --timeout wants a number of seconds above 0\n");
                return EXIT_NO_ANSWER;
            }
            break;
        case 'v': pkt_ver = s_atoui(optarg); break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return EXIT_NO_ANSWER;
        }
    }
    if (filter.empty() && optind >= argc) {
        usage(stderr);
        return EXIT_NO_ANSWER;
    }
    uint32_t type = GET_RAW_REGISTRATION_ENTRIES;
    if (filter.empty() && !parse_type(argv[optind++], &type))
        return EXIT_NO_ANSWER;

    std::vector<unsigned char> payload;
    if (!filter.empty()) {
        filter.insert(filter.end(), argv + optind, argv + argc);
        kest::RawEntriesFilter f;
        std::string why;
        if (record_file || !kest::hook::build_filter(filter, &f, &why)) {
            fprintf(stderr, "keshook: %s\n",
                    record_file ? "--filter and --file both name the payload" : why.c_str());
            return EXIT_NO_ANSWER;
        }
        const auto *b = reinterpret_cast<const unsigned char *>(&f);
        payload.assign(b, b + sizeof f);
    } else if (record_file) {
        if (optind < argc) {
            fprintf(stderr, "keshook: a request with --file takes no fields\n");
            return EXIT_NO_ANSWER;
        }
        if (!read_record(record_file, &payload))
            return EXIT_NO_ANSWER;
    } else {
        std::string text;
        for (int i = optind; i < argc; ++i)
            text += (i > optind ? GUI_DELIM : "") + std::string(argv[i]);
        // A text may fill the whole payload: the daemon reads 1024 characters then.
        if (text.size() > GUI_UDATA_SIZE) {
            fprintf(stderr,
                    "keshook: the request text has %zu characters; a packet holds at most %zu\n",
                    text.size(), GUI_UDATA_SIZE);
            return EXIT_NO_ANSWER;
        }
        payload.assign(text.begin(), text.end());
    }

    gui_packet request{};
    request.pkt_ver = htonl(pkt_ver);
    request.type = htonl(type);
    if (!payload.empty())
        memcpy(request.udata, payload.data(), payload.size());

    kest::UniqueFd fd(kest::unix_connect(socket_path, timeout));
    if (!fd) {
        fprintf(stderr, "keshook: cannot connect to %s: %s; is the daemon running?\n",
                socket_path.c_str(), strerror(errno));
        return EXIT_NO_ANSWER;
    }
    if (writeBuffer(fd.get(), &request, sizeof request) != static_cast<int>(sizeof request)) {
        fprintf(stderr, "keshook: cannot send the request to %s: %s\n", socket_path.c_str(),
                strerror(errno));
        return EXIT_NO_ANSWER;
    }
    // Output goes out in large writes, and whatever is printed is shown whenever keshook
    // waits for the daemon: a report of a hundred thousand entries is not a hundred
    // thousand writes, and a reader of a pipe still sees each packet as soon as it came.
    static char out_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    static Replies replies;
    replies.fd = fd.get();
    for (;;) {
        gui_packet reply;
        const Got got = next_reply(replies, &reply);
        if (got != Got::Packet) {
            fflush(stdout);
            if (got == Got::TimedOut)
                fprintf(stderr, "keshook: no answer from the daemon within %d seconds\n", timeout);
            else
                fprintf(stderr,
                        "keshook: the daemon closed the connection before its final reply\n");
            return EXIT_NO_ANSWER;
        }
        if (!print_packet(reply, json))
            return EXIT_NO_ANSWER;
        if (kest::web::packet_more(reply) == 0) {
            fflush(stdout);
            return kest::web::packet_type(reply) == GUI_REPLY_FAILED ? EXIT_FAILURE_REPLY
                                                                     : EXIT_SUCCESS_REPLY;
        }
    }
}
