// The state converters on a 100,000-entry state, each as a ratio to the plain way of
// producing the same lines in the same run:
//   statedump: per entry line, the library's texts (kest_btom, tconvert,
//              kestUTIL_countertoa) and one snprintf of the line's format;
//   statepack: per entry line, one sscanf of the line's format and the library's
//              conversions (kestReadLiteral, kestUTIL_mktime, mtob, kestUTIL_atocounter,
//              dotted quads) into the record.
// The converters are timed whole (reading, ordering, writing); the floors only make the
// entry lines. Before timing, each converter's output is checked byte for byte against
// its floor's. A third row: statedump's peak memory for 200,000 entries that need no
// reordering, against 20,000.
#include "bench/support/bench.h"
#include "platform/kestutil/kestutil.h"
#include "state/state.h"
#include "tests/state/state_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr size_t ENTRIES = 100000;
constexpr int RUNS = 3;
constexpr unsigned SEED = 2026;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The rewind matters twice: it flushes what was written through f, and it moves the offset, which
// a dup of the descriptor shares, back to the start. The loop ends on the first empty read, so a
// read error looks like the end of the file.
std::string read_all(FILE *f)
{
    std::string s;
    char buf[1 << 16];
    rewind(f);
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    return s;
}

// The entries in the order statedump writes them.
std::vector<KestRegStr> written_order(const std::vector<KestRegStr> &entries)
{
    // Entries with flag 0x40 keep their order and come first; the rest follow in reverse. With A
    // and C flagged, A B C D becomes A C D B.
    std::vector<KestRegStr> first, later;
    for (const auto &e : entries)
        (e.flags & 0x40 ? first : later).push_back(e);
    first.insert(first.end(), later.rbegin(), later.rend());
    return first;
}

const char ENTRY_FORMAT[] =
    "%s\t%s\t%s\t%u.%u.%u.%u\t%u.%u.%u.%u\t%u.%u.%u.%u\t%s\t%u\t%s\t%u\t%u\t%u\t%u\t%s\t%s\t%s\t%"
    "s\t%s\t"
    "%llu(%llu)\t%llu(%llu)\t%llu(%llu)\t%llu(%llu)\t%u\t%u\t%u\t%s\t%u(%u)\t%u.%u.%u.%u\t%u.%u.%u."
    "%u\t"
    "%u.%u.%u.%u\t%u\t%s\t%s\t%u.%u.%u.%u\t%u.%u.%u.%u\t%u.%u.%u.%u\t%s\t%u\n";

// Expands to four arguments, high byte first, for one %u.%u.%u.%u: 0x0A012710 gives 10, 1, 39, 16.
// The argument is evaluated four times and has to be an unsigned 32-bit value, or the first shift
// would leave more than one byte.
#define QUAD(x) (x) >> 24, ((x) >> 16) & 0xff, ((x) >> 8) & 0xff, (x)&0xff

// The floor of statedump: the entry lines, one snprintf each, onto out.
void snprintf_lines(const std::vector<KestRegStr> &entries, FILE *out)
{
    char line[2048];
    char times[7][32];
    char macs[4][18];
    char counters[24];
    for (const auto &e : entries) {
        // The line carries nipStart plus nipDuration, not the duration itself, so that sum is the
        // seventh time; sscanf_lines subtracts to get the duration back. The sum is made in 64
        // bits so that it does not wrap at 32.
        const int64_t t[7] = {e.created,
                              e.registered,
                              e.regExpires,
                              e.entryExpires,
                              e.lastUsed,
                              e.nipStart,
                              e.nipStart + static_cast<int64_t>(e.nipDuration)};
        for (int i = 0; i < 7; ++i) {
            time_t v = static_cast<time_t>(t[i]);
            tconvert(&v, times[i]);
        }
        // kest_btom takes no buffer from the caller, so each text is copied out before the next
        // call; the snprintf below needs four of them at once. A MAC text is 17 characters, hence
        // the 18 bytes per copy.
        const uint8_t *m[4] = {e.mac, e.routerMAC, e.raiMAC, e.authConcMAC};
        for (int i = 0; i < 4; ++i)
            n_strncpy(macs[i], kest_btom(m[i]), sizeof macs[i]);
        n_strncpy(counters, kestUTIL_countertoa(e.counters), sizeof counters);
        // An empty room name is written as "0". The fields are read back with %s, which skips
        // tabs, so an empty field would vanish and shift the ones after it by one.
        int n = snprintf(
            line, sizeof line, ENTRY_FORMAT, macs[0], macs[1], macs[2], QUAD(e.origIP),
            QUAD(e.assignedIP), QUAD(e.interfaceIP), e.origRoom[0] ? e.origRoom : "0", e.origPort,
            e.currRoom[0] ? e.currRoom : "0", e.currPort, e.flags, e.flags2, e.flags3, times[0],
            times[1], times[2], times[3], times[4], static_cast<unsigned long long>(e.bytesIn),
            static_cast<unsigned long long>(e.bytesInLog),
            static_cast<unsigned long long>(e.bytesOut),
            static_cast<unsigned long long>(e.bytesOutLog),
            static_cast<unsigned long long>(e.pktsIn), static_cast<unsigned long long>(e.pktsInLog),
            static_cast<unsigned long long>(e.pktsOut),
            static_cast<unsigned long long>(e.pktsOutLog), e.vlan, e.regVlan, e.vlanGroup, counters,
            e.uid, e.qid, QUAD(e.predecessorAIP), QUAD(e.successorAIP), QUAD(e.nip), e.nipPri,
            times[5], times[6], QUAD(e.authAIP), QUAD(e.authFIP), QUAD(e.authConcIP), macs[3],
            e.authConcPort);
        fwrite(line, 1, static_cast<size_t>(n), out);
    }
}

bool quad(const char *text, uint32_t *ip) { return kest::parse_ipv4(text, ip) == 1; }

// Setting tm_isdst to -1 leaves it to the conversion to decide whether summer time applies, which
// matters because main sets a zone that has it.
time_t literal(const char *text)
{
    struct tm tm;
    kestReadLiteral(&tm, text);
    tm.tm_isdst = -1;
    return kestUTIL_mktime(&tm);
}

// The floor of statepack: every entry line of the text, one sscanf each, converted into
// the record and appended to out. False when a line does not convert.
bool sscanf_lines(const char *text, size_t len, std::string &out)
{
    // The last column title ends the header, and its 16 bytes include the newline, so p lands on
    // the first entry line. Text without that title is refused.
    const char *p = static_cast<const char *>(memmem(text, len, "AUTH CONC PORT#\n", 16));
    if (!p)
        return false;
    p += 16;
    const char *end = text + len;
    // These sizes pair with the widths in the format: %31s needs 32 bytes with its terminator and
    // %111s needs 112. Change them together.
    char mac[32], router[32], rai[32], oip[32], aip[32], iip[32], oroom[32], croom[32];
    char t[7][32], counters[112], pred[32], succ[32], nip[32], aaip[32], afip[32], aconc[32],
        cmac[32];
    KestRegStr e{};
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl)
            nl = end;
        // One line at a time, as fgets would hand it over (sscanf measures its whole input).
        char line[2048];
        size_t len_line = std::min(static_cast<size_t>(nl - p), sizeof line - 1);
        memcpy(line, p, len_line);
        line[len_line] = '\0';
        unsigned long long b[8];
        unsigned short vlan, regvlan, group, uid, qid, pri;
        int n = sscanf(line,
                       "%31s%31s%31s%31s%31s%31s%31s%u%31s%u%u%u%u%31s%31s%31s%31s%31s%llu(%llu)%"
                       "llu(%llu)%llu(%llu)"
                       "%llu(%llu)%hu%hu%hu%111s%hu(%hu)%31s%31s%31s%hu%31s%31s%31s%31s%31s%31s%u",
                       mac, router, rai, oip, aip, iip, oroom, &e.origPort, croom, &e.currPort,
                       &e.flags, &e.flags2, &e.flags3, t[0], t[1], t[2], t[3], t[4], &b[0], &b[1],
                       &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &vlan, &regvlan, &group, counters,
                       &uid, &qid, pred, succ, nip, &pri, t[5], t[6], aaip, afip, aconc, cmac,
                       &e.authConcPort);
        // sscanf returns the number of conversions stored, 43 for a whole line. An empty line
        // gives -1 and a cut one fewer, and either gives up the entire text.
        if (n != 43)
            return false;
        // main compares the records as raw bytes, so nothing from the previous line may linger,
        // not even behind a shorter room name. Six numbers were scanned straight into e and must
        // survive the clearing, hence the copy.
        KestRegStr scanned = e; // the numbers sscanf stored; every other byte starts at zero
        e = KestRegStr{};
        e.origPort = scanned.origPort, e.currPort = scanned.currPort, e.flags = scanned.flags;
        e.flags2 = scanned.flags2, e.flags3 = scanned.flags3, e.authConcPort = scanned.authConcPort;
        n_strncpy(e.origRoom, oroom, sizeof e.origRoom);
        n_strncpy(e.currRoom, croom, sizeof e.currRoom);
        e.bytesIn = b[0], e.bytesInLog = b[1], e.bytesOut = b[2], e.bytesOutLog = b[3];
        e.pktsIn = b[4], e.pktsInLog = b[5], e.pktsOut = b[6], e.pktsOutLog = b[7];
        e.vlan = vlan, e.regVlan = regvlan, e.vlanGroup = group, e.uid = uid, e.qid = qid;
        memcpy(reinterpret_cast<unsigned char *>(&e) + offsetof(KestRegStr, nipPri), &pri, 2);
        e.created = literal(t[0]);
        e.registered = literal(t[1]);
        e.regExpires = literal(t[2]);
        e.entryExpires = literal(t[3]);
        e.lastUsed = literal(t[4]);
        e.nipStart = literal(t[5]);
        // nipStart has to be set before this step. A start of 1,000 and an end of 1,600 seconds
        // give 600, undoing the sum in snprintf_lines.
        e.nipDuration = static_cast<uint32_t>(literal(t[6]) - e.nipStart);
        // The first text that does not convert ends the whole call with false; records of earlier
        // lines stay in out, so its content counts only when the result is true.
        if (!quad(oip, &e.origIP) || !quad(nip, &e.nip) || !quad(aaip, &e.authAIP) ||
            !quad(afip, &e.authFIP) || !quad(aconc, &e.authConcIP) || !mtob(mac, e.mac) ||
            !mtob(router, e.routerMAC) || !mtob(rai, e.raiMAC) || !mtob(cmac, e.authConcMAC) ||
            !quad(aip, &e.assignedIP) || !quad(iip, &e.interfaceIP))
            return false;
        const int32_t *c = kestUTIL_atocounter(counters);
        if (!c)
            return false;
        memcpy(e.counters, c, sizeof e.counters);
        if (!quad(pred, &e.predecessorAIP) || !quad(succ, &e.successorAIP))
            return false;
        out.append(reinterpret_cast<const char *>(&e), sizeof e);
        p = nl + 1;
    }
    return true;
}

// Peak resident memory of statedump converting the stream, in kilobytes. posix_spawn
// does not copy this process's memory into the child, so the figure is statedump's own.
long statedump_peak_kb(const std::string &program, const std::string &stream_file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stream_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *args[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status;
    struct rusage ru;
    // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest of all children waited for, so the writer process or an earlier run could hide it. A
    // child that exits with an error or dies by a signal yields -1.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_maxrss;
}

} // namespace

// Memory comes first, then statedump, then statepack, which takes statedump's checked text as its
// input. Output that differs from a floor's returns 1 before its timing; a ratio above its limit
// is only printed and leaves the exit code at 0.
int main(int, char **argv)
{
    // statepack halts and restarts the driver it finds: give it none.
    kb::Root root("state");
    // A set zone makes the time texts independent of the host's own. The statedump process started
    // later receives the same TZ through environ.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();

    // ------------------------------------------------------- statedump's memory
    // Measured first, while this process is small: a child inherits its parent's peak
    // as the start of its own. The streams are written by a child for the same reason.
    std::string program = kb::program_dir(argv[0]) + "statedump";
    // A value of -1 means not measured. It stays if the fork, the writer or statedump fails, and
    // the last row then prints a dash in place of a ratio.
    long peak[2] = {-1, -1};
    const size_t sizes[2] = {20000, 200000};
    std::string files[2] = {root / "stream0", root / "stream1"};
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < 2; ++i) {
            st::State s = st::random_state(SEED + 1, 0, 0, 0, sizes[i]);
            for (auto &e : s.entries)
                e.flags |= 0x40; // written at once: no list to keep
            FILE *f = fopen(files[i].c_str(), "wb");
            std::string bytes = st::stream(s);
            if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
                _exit(1);
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which are
        // the parent's to run and flush.
        _exit(0);
    }
    int wstatus;
    if (writer > 0 && waitpid(writer, &wstatus, 0) == writer && WIFEXITED(wstatus) &&
        WEXITSTATUS(wstatus) == 0)
        for (int i = 0; i < 2; ++i)
            peak[i] = statedump_peak_kb(program, files[i]);
    for (const auto &f : files)
        unlink(f.c_str());

    st::State state = st::random_state(SEED, 20, 5, 100, ENTRIES);
    const std::string stream = st::stream(state);
    const std::vector<KestRegStr> order = written_order(state.entries);

    // ------------------------------------------------------------- statedump
    FILE *tmp = tmpfile();
    // fmemopen reads straight from the string's bytes, so stream has to outlive in; the mode only
    // reads, so the const_cast leads to no write.
    FILE *in = fmemopen(const_cast<char *>(stream.data()), stream.size(), "rb");
    // The converter writes through a second stream on a duplicate descriptor, so closing that
    // stream leaves tmp open. Its output must be flushed by the time it returns, since read_all
    // reads through tmp.
    if (!tmp || !in ||
        kest_read_and_convert_binary_state(in, fdopen(dup(fileno(tmp)), "w+")) != 1) {
        fprintf(stderr, "statedump's conversion failed\n");
        return 1;
    }
    fclose(in);
    const std::string text = read_all(tmp);
    fclose(tmp);
    const size_t entries_at = text.find("AUTH CONC PORT#\n") + 16;
    FILE *floor_out = tmpfile();
    snprintf_lines(order, floor_out);
    if (read_all(floor_out) != text.substr(entries_at)) {
        fprintf(stderr, "statedump's entry lines differ from snprintf's\n");
        return 1;
    }
    fclose(floor_out);

    double dump_best = 1e9, dump_floor = 1e9;
    for (int r = 0; r < RUNS; ++r) {
        FILE *null_out = fopen("/dev/null", "w");
        FILE *floor_null = fopen("/dev/null", "w");
        in = fmemopen(const_cast<char *>(stream.data()), stream.size(), "rb");
        auto t0 = std::chrono::steady_clock::now();
        (void)kest_read_and_convert_binary_state(in, null_out); // checked above
        dump_best = std::min(dump_best, seconds_since(t0));
        fclose(in);
        t0 = std::chrono::steady_clock::now();
        snprintf_lines(order, floor_null);
        // Without the flush, the floor's last buffered lines would be written outside its timed
        // span.
        fflush(floor_null);
        dump_floor = std::min(dump_floor, seconds_since(t0));
        fclose(floor_null);
    }

    // ------------------------------------------------------------- statepack
    tmp = tmpfile();
    in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!tmp || !in ||
        kest_read_and_convert_textual_state(in, fdopen(dup(fileno(tmp)), "w+")) != 1) {
        fprintf(stderr, "statepack's conversion failed\n");
        return 1;
    }
    fclose(in);
    const std::string packed = read_all(tmp);
    fclose(tmp);
    std::string records;
    if (!sscanf_lines(text.data(), text.size(), records)) {
        fprintf(stderr, "sscanf could not read the entry lines\n");
        return 1;
    }
    // The records sit directly before a trailer of KEST_EOW_SIZE bytes, so the offset is counted
    // from the end. The subtraction can wrap when packed is too short; the size test below runs
    // first and keeps compare from using such a value.
    const size_t records_at = packed.size() - KEST_EOW_SIZE - records.size();
    if (packed.size() < records.size() + KEST_EOW_SIZE ||
        packed.compare(records_at, records.size(), records) != 0) {
        fprintf(stderr, "statepack's entries differ from sscanf's\n");
        return 1;
    }

    double pack_best = 1e9, pack_floor = 1e9;
    for (int r = 0; r < RUNS; ++r) {
        FILE *null_out = fopen("/dev/null", "w");
        in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        auto t0 = std::chrono::steady_clock::now();
        (void)kest_read_and_convert_textual_state(in, null_out); // checked above
        pack_best = std::min(pack_best, seconds_since(t0));
        fclose(in);
        std::string again;
        // Reserved before the clock starts, so that growing the string does not count against the
        // floor.
        again.reserve(records.size());
        t0 = std::chrono::steady_clock::now();
        (void)sscanf_lines(text.data(), text.size(), again);
        pack_floor = std::min(pack_floor, seconds_since(t0));
    }

    // Times are held in seconds, so a best of 0.050 prints as 50.0 ms and, over 100,000 entries,
    // as 0.50 us each.
    printf(
        "ROW\tstatedump_100k_entries_vs_snprintf\t%.3f\t<=1.0\tconverter %.1f ms (%.2f us/entry), "
        "library texts + snprintf per line %.1f ms; output identical\n",
        dump_best / dump_floor, dump_best * 1e3, dump_best * 1e6 / ENTRIES, dump_floor * 1e3);
    printf("ROW\tstatepack_100k_entries_vs_sscanf\t%.3f\t<=0.5\tconverter %.1f ms (%.2f us/entry), "
           "sscanf + library conversions per line %.1f ms; records identical\n",
           pack_best / pack_floor, pack_best * 1e3, pack_best * 1e6 / ENTRIES, pack_floor * 1e3);
    if (peak[0] > 0 && peak[1] > 0)
        printf("ROW\tstatedump_peak_memory_200k_vs_20k_entries\t%.3f\t<=1.1\tpeak RSS %ld kB for "
               "200,000 "
               "entries, %ld kB for 20,000 (entries that need no reordering)\n",
               static_cast<double>(peak[1]) / static_cast<double>(peak[0]), peak[1], peak[0]);
    else
        printf("ROW\tstatedump_peak_memory_200k_vs_20k_entries\t-\t<=1.1\tstatedump could not be "
               "run\n");
    return 0;
}
