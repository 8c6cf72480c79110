// The daemon's web-hooks socket as the console uses it: a few connections kept open and
// shared by the server's threads, one request at a time on each, packets built and read
// by the web-hooks library's own functions.
#include "kesweb/kesweb.h"

#include "platform/kestutil/kestutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kest::console {

namespace {

// The daemon's connection process ends after its read wait (90 s) without a request. A
// connection idle for a third of that is closed here rather than used: a request written
// into a connection the daemon is just closing would be lost, and a request is never sent
// twice.
int64_t idle_keep_ms() { return kest::scaled_us(30) / 1000; }

// True when the daemon has closed its end already (a read would see the end).
bool closed_by_daemon(int fd)
{
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

void Histogram::add(double seconds)
{
    for (size_t i = 0; i < ROUND_TRIP_BUCKET_COUNT; ++i)
        if (seconds <= ROUND_TRIP_BUCKETS[i])
            buckets[i]++;
    count++;
    sum += seconds;
}

std::string_view packet_text(const gui_packet &p)
{
    const char *t = reinterpret_cast<const char *>(p.udata);
    return {t, strnlen(t, GUI_UDATA_SIZE)};
}

std::string request_name(uint32_t type)
{
    const GuiRequestName *r = kest::web::request_by_number(type);
    return r ? r->name : std::to_string(type);
}

SocketPool::SocketPool(std::string path, int connections, int timeout_seconds)
    : path_(std::move(path)), limit_(connections), timeout_(timeout_seconds)
{
}

SocketPool::~SocketPool()
{
    for (const auto &[fd, since] : idle_)
        close(fd);
}

int SocketPool::take(std::string *why)
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        while (!idle_.empty()) {
            const auto [fd, since] = idle_.back();
            idle_.pop_back();
            if (kest::monotonic_ms() - since < idle_keep_ms() && !closed_by_daemon(fd))
                return fd;
            close(fd);
            open_--;
        }
        if (open_ < limit_)
            break;
        // Every connection is busy: wait for one, never open more than the limit.
        if (freed_.wait_for(lock, std::chrono::seconds(timeout_)) == std::cv_status::timeout &&
            idle_.empty() && open_ >= limit_) {
            *why = "every connection to the daemon stayed busy for " + std::to_string(timeout_) +
                   " seconds";
            return -1;
        }
    }
    open_++;
    lock.unlock();
    const int fd = kest::unix_connect(path_, timeout_);
    if (fd < 0) {
        *why = "cannot connect to the daemon's socket " + path_ + ": " + strerror(errno) +
               "; is kestrdi running?";
        std::lock_guard<std::mutex> g(mu_);
        open_--;
        freed_.notify_one();
    }
    return fd;
}

void SocketPool::give(int fd, bool healthy)
{
    std::lock_guard<std::mutex> g(mu_);
    if (healthy) {
        idle_.emplace_back(fd, kest::monotonic_ms());
    } else {
        close(fd);
        open_--;
    }
    freed_.notify_one();
}

bool SocketPool::ask(uint32_t type, std::span<const unsigned char> payload,
                     const std::function<void(const gui_packet &)> &on_data, Answer *out,
                     std::string *why)
{
    GuiPacketPtr request = kest_gui_PackData(GUI_PKT_VER, type, 0, 0, payload);
    if (!request) {
        *why = "no memory for a request packet";
        return false;
    }
    const int fd = take(why);
    if (fd < 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    bool healthy = false;
    if (kest_gui_SendPacketToClient(request.get(), fd) != 1) {
        *why = "the request could not be sent to the daemon";
    } else {
        char buf[GUI_PACKET_SIZE + 1];
        for (;;) {
            const int n = kest_gui_read_with_timeout(fd, timeout_, buf, int(GUI_PACKET_SIZE));
            if (n != int(GUI_PACKET_SIZE)) {
                *why = n == 0
                           ? "the daemon did not answer within " + std::to_string(timeout_) +
                                 " seconds"
                           : std::string("the daemon closed the connection before its final reply");
                break;
            }
            gui_packet p;
            kest_gui_UnpackPacket({reinterpret_cast<const unsigned char *>(buf), GUI_PACKET_SIZE},
                                  &p);
            if (kest::web::packet_more(p) != 0) {
                if (on_data)
                    on_data(p);
                continue;
            }
            out->final = p;
            out->type = kest::web::packet_type(p);
            out->text = std::string(packet_text(p));
            healthy = true;
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    give(fd, healthy);
    if (healthy) {
        std::lock_guard<std::mutex> g(mu_);
        trips_[type].add(seconds);
    }
    return healthy;
}

bool SocketPool::ask_text(uint32_t type, std::string_view text, Answer *out, std::string *why,
                          const std::function<void(const gui_packet &)> &on_data)
{
    if (text.size() > GUI_TEXT_MAX) {
        *why = "the request text is longer than a packet holds";
        return false;
    }
    return ask(type, {reinterpret_cast<const unsigned char *>(text.data()), text.size()}, on_data,
               out, why);
}

std::map<uint32_t, Histogram> SocketPool::round_trips() const
{
    std::lock_guard<std::mutex> g(mu_);
    return trips_;
}

} // namespace kest::console
