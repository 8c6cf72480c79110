// The driver's health over time: a sample every HEALTH_PERIOD seconds (the five sections
// of request 1, the users of requests 20 and 19, now and then the driver's options of
// request 5), kept for 24 hours in a ring allocated whole at start; and the /metrics text.
#include "kesweb/kesweb.h"

#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>

namespace kest::console {

namespace {

// The options are read through the driver's whole state stream: once a minute is enough.
constexpr int OPTION_EVERY_SECONDS = 60;

// The whole text must be one decimal integer: "12" passes, while "", "+12", "12 " and "12ab" fail.
// For "12ab" the 12 is still written to *out before the check on the end pointer fails, so callers
// may use the value only after true.
bool number_of(const std::string &text, int64_t *out)
{
    const char *b = text.data(), *e = b + text.size();
    auto [at, ec] = std::from_chars(b, e, *out);
    return b != e && ec == std::errc() && at == e;
}

// A label value of the Prometheus text: backslash, quote and line end escaped.
std::string label(std::string_view v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw line end would cut the metric line in two. It becomes a backslash and the letter
        // n, and the continue keeps the raw character itself out of the result.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

// Gives each section a contiguous run of slots in one flat counter array. The static is built on
// the first call, which C++ makes thread-safe, and the reference stays valid afterwards. Reading,
// storing and printing share these slot numbers.
const HealthLayout &health_layout()
{
    static const HealthLayout layout = [] {
        HealthLayout l;
        for (const kest::HealthSection &s : KEST_HEALTH_SECTIONS) {
            // The running total becomes the section's first slot: with sections of 3 and 4 labels,
            // the first starts at 0, the second at 3, and slots ends at 7.
            HealthLayout::Section sec{s.title, {}, l.slots};
            // The range includes s.last. Null labels get no slot, so a slot number is not an index
            // into KEST_HEALTH_LABELS.
            for (int i = s.first; i <= s.last; ++i)
                if (KEST_HEALTH_LABELS[i] != nullptr)
                    sec.labels.emplace_back(KEST_HEALTH_LABELS[i]);
            l.slots += sec.labels.size();
            l.sections.push_back(std::move(sec));
        }
        return l;
    }();
    return layout;
}

// Fills *out from several requests and sets ok only at the end. After false the counters may be
// partly filled and ok has not been touched, so the caller has to reset both, as sample() does.
bool read_health(SocketPool &pool, HealthSample *out, std::string *why)
{
    const HealthLayout &layout = health_layout();
    out->counters.assign(layout.slots, 0);
    out->time = kest::wall_seconds();
    // Every section is asked for: a field other than ":-:" asks for its section.
    std::string text;
    for (size_t i = 0; i < layout.sections.size(); ++i)
        text += std::string(i ? GUI_DELIM : "") + "ALL";
    Answer a;
    size_t sections = 0;
    const bool answered = pool.ask_text(GET_HEALTH, text, &a, why, [&](const gui_packet &p) {
        if (kest::web::packet_type(p) != GUI_HEALTH_DATA)
            return;
        // The first item has to be TITLE, and its value picks the section, so the packets may come
        // in any order.
        const auto items = report_items(packet_text(p));
        if (items.empty() || items[0].first != "TITLE")
            return;
        for (const HealthLayout::Section &sec : layout.sections) {
            if (sec.title != items[0].second)
                continue;
            sections++;
            for (size_t i = 1; i < items.size(); ++i) {
                // Counters are matched by label, not by position. The third label of a section
                // starting at slot 3 lands in slot 5. An unknown label or a value that is not a
                // number is passed over, leaving the slot at 0.
                auto at = std::find(sec.labels.begin(), sec.labels.end(), items[i].first);
                int64_t v = 0;
                if (at != sec.labels.end() && number_of(items[i].second, &v))
                    out->counters[sec.first + size_t(at - sec.labels.begin())] = v;
            }
        }
    });
    if (!answered)
        return false;
    // Too few matched sections fail the whole sample, rather than passing off the zeros of an
    // unread section as counters.
    if (a.refused() || sections != layout.sections.size()) {
        *why = "the daemon could not read the driver's health (request 1)";
        return false;
    }
    // A failed count does not fail the sample: *into keeps its earlier value, and the error goes
    // to a local string so that *why stays untouched.
    auto count = [&](uint32_t type, int32_t *into) {
        Answer r;
        std::string w;
        int64_t v = 0;
        if (pool.ask_text(type, "", &r, &w) && !r.refused() && number_of(r.text, &v))
            *into = int32_t(v);
    };
    count(GET_NUM_USERS, &out->users);
    count(GET_MAX_USERS, &out->max_users);
    out->ok = true;
    return true;
}

// The period must be positive, since it is a divisor here and in sample().
Health::Health(SocketPool &pool, int period_seconds) : pool_(pool), period_(period_seconds)
{
    // The extra place makes the samples span the full day: at 5 seconds, 17281 samples enclose
    // 17280 intervals. It also keeps the ring from being empty when the period exceeds a day.
    const size_t capacity = size_t(86400 / period_) + 1;
    // Allocated and written whole now: a day's history costs from the first minute what it
    // will cost after a day, and nothing grows later.
    values_.assign(capacity * health_layout().slots, 0);
    ring_.assign(capacity, HealthSample{});
    // Started last, because loop() uses the ring and the values at once.
    thread_ = std::thread([this] { loop(); });
}

// Setting stop_ under the mutex means loop() cannot miss it between testing the flag and going to
// sleep. The join waits for a sample already under way.
Health::~Health()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Runs without mu_ held and takes it only briefly, so readers of the history do not wait while the
// daemon is being asked.
void Health::sample()
{
    HealthSample s;
    std::string why;
    if (!read_health(pool_, &s, &why)) {
        // A failed read still takes a place in the ring, marked not ok. The counters are reset to
        // full length because the copy below fills a whole row of slots.
        s.ok = false;
        s.time = kest::wall_seconds();
        s.counters.assign(health_layout().slots, 0);
    }
    // Said once when the daemon stops answering and once when it answers again, not every
    // few seconds in between.
    if (s.ok != answering_) {
        answering_ = s.ok;
        if (s.ok)
            kest::log(LOG_NOTICE, "kesweb: the daemon answers the health requests again");
        else
            kest::log(LOG_WARNING, "kesweb: no health sample: %s", why.c_str());
    }
    std::vector<std::pair<std::string, std::string>> options;
    bool want_options = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Besides the first read, options are due when the period number divides evenly. At 5
        // seconds that is every 12th: time 1000020 gives 200004, which is due, and 1000000 gives
        // 200000, which is not. The max avoids a remainder by zero for periods over a minute.
        want_options = options_.empty() ||
                       (s.time / period_) % std::max(1, OPTION_EVERY_SECONDS / period_) == 0;
    }
    if (s.ok && want_options) {
        Answer a;
        if (pool_.ask_text(GET_DRIVER_OPTS, "", &a, &why) && !a.refused())
            options = report_items(a.text);
    }
    std::lock_guard<std::mutex> g(mu_);
    const size_t slots = health_layout().slots;
    // Row next_ of values_ belongs to ring_[next_]; both are written under one lock, so a reader
    // never pairs a time with another sample's counters.
    std::copy(s.counters.begin(), s.counters.end(), values_.begin() + long(next_ * slots));
    s.counters.clear();
    ring_[next_] = std::move(s);
    // Once filled_ reaches the ring's size, next_ points at the oldest sample, which the next call
    // overwrites.
    next_ = (next_ + 1) % ring_.size();
    filled_ = std::min(filled_ + 1, ring_.size());
    // An unsuccessful or empty read keeps the options last known.
    if (!options.empty())
        options_ = std::move(options);
}

HealthSample Health::latest() const
{
    std::lock_guard<std::mutex> g(mu_);
    if (filled_ == 0)
        return {};
    // Adding the size before subtracting keeps the unsigned index from wrapping below zero: with
    // next_ 0 and 17281 places, the newest is at 17280.
    const size_t at = (next_ + ring_.size() - 1) % ring_.size();
    HealthSample s = ring_[at];
    const size_t slots = health_layout().slots;
    s.counters.assign(values_.begin() + long(at * slots), values_.begin() + long((at + 1) * slots));
    return s;
}

std::vector<std::pair<std::string, std::string>> Health::driver_options() const
{
    std::lock_guard<std::mutex> g(mu_);
    return options_;
}

// Returns samples oldest first, failed ones included, and at most points of them, with 0 taken as
// 1.
std::vector<HealthSample> Health::history(int64_t seconds, size_t points) const
{
    std::lock_guard<std::mutex> g(mu_);
    const size_t slots = health_layout().slots;
    const int64_t since = kest::wall_seconds() - seconds;
    std::vector<size_t> places;
    for (size_t k = 0; k < filled_; ++k) {
        // Walks from the oldest: with 5 places, all filled and next_ 2, it visits 2, 3, 4, 0, 1.
        const size_t at = (next_ + ring_.size() - filled_ + k) % ring_.size();
        if (ring_[at].time >= since)
            places.push_back(at);
    }
    points = std::max<size_t>(points, 1);
    // Rounded up so the result fits: 10 samples for 4 points give a stride of 3, keeping indexes
    // 2, 5, 8 and the final 9.
    const size_t stride = (places.size() + points - 1) / points;
    std::vector<HealthSample> out;
    for (size_t k = 0; k < places.size(); ++k) {
        // The last sample of each stretch stands for it: counters only grow, so it is what
        // the stretch ended with.
        if (stride > 1 && (k + 1) % stride != 0 && k + 1 != places.size())
            continue;
        HealthSample s = ring_[places[k]];
        s.counters.assign(values_.begin() + long(places[k] * slots),
                          values_.begin() + long((places[k] + 1) * slots));
        out.push_back(std::move(s));
    }
    return out;
}

void Health::loop()
{
    // The lock is dropped around sample(), which locks the same non-recursive mutex itself. The
    // predicate ends the wait at once if stop_ was set meanwhile, and ignores spurious wakeups.
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        lock.unlock();
        sample();
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(period_), [this] { return stop_; });
    }
}

std::string metrics_text(const HealthSample &h, const Snapshot *table, int64_t now,
                         const std::map<uint32_t, Histogram> &trips)
{
    std::string out;
    char line[512];
    const HealthLayout &layout = health_layout();
    out += "# HELP kest_daemon_up 1 when the daemon answered the last health request.\n"
           "# TYPE kest_daemon_up gauge\n";
    out += std::string("kest_daemon_up ") + (h.ok ? "1" : "0") + "\n";
    // A failed sample holds zeros, which Prometheus would take for counter resets, so its figures
    // are left out and only kest_daemon_up reports 0.
    if (h.ok) {
        out += "# HELP kest_health_counter_total The driver's health counters (request 1), by "
               "section.\n"
               "# TYPE kest_health_counter_total counter\n";
        for (const HealthLayout::Section &sec : layout.sections)
            for (size_t i = 0; i < sec.labels.size(); ++i) {
                snprintf(line, sizeof line,
                         "kest_health_counter_total{section=\"%s\",counter=\"%s\"} %" PRId64 "\n",
                         label(sec.title).c_str(), label(sec.labels[i]).c_str(),
                         h.counters[sec.first + i]);
                out += line;
            }
        out += "# HELP kest_users Registered users (request 20).\n# TYPE kest_users gauge\n";
        out += "kest_users " + std::to_string(h.users) + "\n";
        out += "# HELP kest_users_max The most registered users the driver admits, 0 for no limit "
               "(request 19).\n"
               "# TYPE kest_users_max gauge\n";
        out += "kest_users_max " + std::to_string(h.max_users) + "\n";
        out += "# HELP kest_health_sample_time_seconds When the health figures were read.\n"
               "# TYPE kest_health_sample_time_seconds gauge\n";
        out += "kest_health_sample_time_seconds " + std::to_string(h.time) + "\n";
    }
    // Without a table these metrics are absent rather than zero.
    if (table) {
        const auto counts = snapshot_state_counts(*table, now);
        out += "# HELP kest_entries Entries of the registration table (request 2), by state.\n"
               "# TYPE kest_entries gauge\n";
        out += "kest_entries{state=\"all\"} " + std::to_string(snapshot_size(*table)) + "\n";
        // The order must match that of snapshot_state_counts(), as names are paired with counts by
        // index alone.
        const char *names[] = {"registered", "expired", "blocked", "loggedIn"};
        for (size_t i = 0; i < counts.size(); ++i)
            out += std::string("kest_entries{state=\"") + names[i] + "\"} " +
                   std::to_string(counts[i]) + "\n";
        out += "# HELP kesweb_table_age_seconds How old the table behind kest_entries is.\n"
               "# TYPE kesweb_table_age_seconds gauge\n";
        out += "kesweb_table_age_seconds " + std::to_string(now - snapshot_time(*table)) + "\n";
    }
    out += "# HELP kesweb_socket_round_trip_seconds kesweb's requests on the web-hooks socket, "
           "from the request "
           "to the final reply.\n# TYPE kesweb_socket_round_trip_seconds histogram\n";
    for (const auto &[type, hist] : trips) {
        const std::string name = label(request_name(type));
        // Prometheus expects each le bucket to include the smaller ones. The values are printed
        // without summing, so the Histogram has to hold running totals already.
        for (size_t i = 0; i < ROUND_TRIP_BUCKET_COUNT; ++i) {
            snprintf(line, sizeof line,
                     "kesweb_socket_round_trip_seconds_bucket{request=\"%s\",le=\"%g\"} %" PRIu64
                     "\n",
                     name.c_str(), ROUND_TRIP_BUCKETS[i], hist.buckets[i]);
            out += line;
        }
        // The +Inf bucket and the count must agree in this format, so both print hist.count.
        snprintf(line, sizeof line,
                 "kesweb_socket_round_trip_seconds_bucket{request=\"%s\",le=\"+Inf\"} %" PRIu64 "\n"
                 "kesweb_socket_round_trip_seconds_sum{request=\"%s\"} %.6f\n"
                 "kesweb_socket_round_trip_seconds_count{request=\"%s\"} %" PRIu64 "\n",
                 name.c_str(), hist.count, name.c_str(), hist.sum, name.c_str(), hist.count);
        out += line;
    }
    return out;
}

} // namespace kest::console
