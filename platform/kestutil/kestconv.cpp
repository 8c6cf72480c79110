// Conversions between the text and binary forms of numbers, MACs, IPv4 addresses,
// counters, times and durations.

#include "platform/kestutil/kestutil.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads an optional sign and decimal digits, saturating at 2^64-1. Returns false when
// no digit follows; *end is left after the last digit.
bool read_decimal(const char *text, bool *negative, unsigned long long *value, const char **end)
{
    const char *p = text;
    *negative = false;
    if (*p == '+' || *p == '-')
        *negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    unsigned long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        v = v > (ULLONG_MAX - d) / 10 ? ULLONG_MAX : v * 10 + d;
    }
    *value = v;
    *end = p;
    return true;
}

bool read_signed(const char *text, long long *out)
{
    if (!text)
        return false;
    while (is_blank(*text))
        ++text;
    bool negative;
    unsigned long long v;
    const char *end;
    if (!read_decimal(text, &negative, &v, &end))
        return false;
    if (negative)
        *out =
            v > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MIN : -static_cast<long long>(v);
    else
        *out =
            v > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v);
    return true;
}

char mac_ring[8][18];
unsigned mac_ring_next = 0;

} // namespace

char *itoa(int value, char *buf)
{
    snprintf(buf, 12, "%d", value);
    return buf;
}

int s_atoi(const char *text)
{
    long long v = 0;
    if (!read_signed(text, &v))
        return 0;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

unsigned long long s_atoull(const char *text)
{
    if (!text)
        return 0;
    while (is_blank(*text))
        ++text;
    bool negative;
    unsigned long long v;
    const char *end;
    if (!read_decimal(text, &negative, &v, &end) || negative)
        return 0;
    return v;
}

unsigned int s_atoui(const char *text)
{
    unsigned long long v = s_atoull(text);
    return v > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(v);
}

char *n_strncpy(char *dst, const char *src, size_t n)
{
    if (!dst || n == 0)
        return dst;
    size_t len = src ? strnlen(src, n - 1) : 0;
    if (len)
        memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

int mtob(const char *text, unsigned char *mac)
{
    if (!text || !mac)
        return 0;
    unsigned char bytes[6];
    const char *p = text;
    size_t run = 0;
    while (hex_value(p[run]) >= 0)
        ++run;
    if (run == 12) {
        for (int i = 0; i < 6; ++i)
            bytes[i] =
                static_cast<unsigned char>(hex_value(p[2 * i]) << 4 | hex_value(p[2 * i + 1]));
        p += 12;
    } else {
        char sep = 0;
        for (int i = 0; i < 6; ++i) {
            if (i > 0) {
                if (*p != ':' && *p != '-')
                    return 0;
                if (sep && *p != sep)
                    return 0;
                sep = *p++;
            }
            int hi = hex_value(p[0]);
            if (hi < 0)
                return 0;
            int lo = hex_value(p[1]);
            if (lo < 0) {
                bytes[i] = static_cast<unsigned char>(hi);
                p += 1;
            } else {
                bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
                p += 2;
            }
        }
    }
    while (is_blank(*p))
        ++p;
    if (*p != '\0')
        return 0;
    memcpy(mac, bytes, 6);
    return 1;
}

int kestUTIL_mtob(const char *text, unsigned char *mac) { return mtob(text, mac); }

int btom(const unsigned char *mac, char *dst)
{
    if (!mac || !dst)
        return 0;
    // By hand: the reports format a MAC per entry of tables of a hundred thousand.
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 6; ++i) {
        dst[3 * i] = hex[mac[i] >> 4];
        dst[3 * i + 1] = hex[mac[i] & 15];
        dst[3 * i + 2] = i < 5 ? ':' : '\0';
    }
    return 1;
}

char *kest_btom(const unsigned char *mac)
{
    char *buf = mac_ring[mac_ring_next++ % 8];
    if (!btom(mac, buf))
        buf[0] = '\0';
    return buf;
}

char *kestUTIL_btom(const unsigned char *mac) { return kest_btom(mac); }

size_t kest::address_text(uint32_t ip, char *buf)
{
    char *p = buf;
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = std::to_chars(p, buf + 15, (ip >> shift) & 0xff).ptr;
        *p++ = shift ? '.' : '\0';
    }
    return size_t(p - buf - 1);
}

char *ipconvert(uint32_t ip, char *buf)
{
    kest::address_text(ip, buf);
    return buf;
}

uint32_t kestUTIL_inet_addr(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    while (is_blank(*p))
        ++p;
    uint32_t ip = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return 0;
        int digits = 0;
        unsigned v = 0;
        while (isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return 0;
        ip = ip << 8 | v;
    }
    while (is_blank(*p))
        ++p;
    return *p == '\0' ? ip : 0;
}

int32_t *kestUTIL_atocounter(const char *text)
{
    static int32_t counters[2];
    if (!text)
        return nullptr;
    int32_t parsed[2];
    const char *p = text;
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && *p++ != '/')
            return nullptr;
        if (*p == '-' && !isdigit(static_cast<unsigned char>(p[1]))) {
            parsed[i] = KEST_COUNTER_NONE;
            ++p;
            continue;
        }
        bool negative;
        unsigned long long v;
        const char *end;
        if (!read_decimal(p, &negative, &v, &end))
            return nullptr;
        if (negative ? v > 2147483648ULL : v > 2147483647ULL)
            return nullptr;
        parsed[i] =
            negative ? static_cast<int32_t>(-static_cast<long long>(v)) : static_cast<int32_t>(v);
        p = end;
    }
    if (*p != '\0')
        return nullptr;
    memcpy(counters, parsed, sizeof counters);
    return counters;
}

char *kestUTIL_countertoa(const int32_t *counters)
{
    static char ring[2][24];
    static unsigned next = 0;
    char *buf = ring[next++ % 2];
    if (!counters) {
        snprintf(buf, 24, "-/-");
        return buf;
    }
    char *p = buf;
    for (int i = 0; i < 2; ++i) {
        if (i == 1)
            *p++ = '/';
        if (counters[i] == KEST_COUNTER_NONE)
            *p++ = '-';
        else
            p = std::to_chars(p, buf + 23, counters[i]).ptr; // "-2147483648/-2147483648" fills 23
    }
    *p = '\0';
    return buf;
}

// ----------------------------------------------------------------------------- times

namespace {

// kestReadLiteral marks a struct tm whose text carried an offset by pointing tm_zone
// here; kestUTIL_mktime then trusts tm_gmtoff instead of guessing daylight saving.
const char kOffsetMarker[] = "KEST-OFFSET";

bool read_number(const char *&p, long long *v, int max_digits)
{
    int digits = 0;
    long long n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        if (++digits > max_digits)
            return false;
        n = n * 10 + (*p++ - '0');
    }
    *v = n;
    return digits > 0;
}

bool parse_date(const char *&p, long long *year, long long *mon, long long *day)
{
    bool negative_year = false;
    if (*p == '-' || *p == '+')
        negative_year = *p++ == '-';
    const char *start = p;
    long long a;
    if (!read_number(p, &a, 11))
        return false;
    size_t first_len = static_cast<size_t>(p - start);
    char sep = *p;
    if (sep != '-' && sep != '/')
        return false;
    ++p;
    long long b, c;
    if (!read_number(p, &b, 2) || *p++ != sep)
        return false;
    const char *third = p;
    if (!read_number(p, &c, 11))
        return false;
    if (first_len >= 3 || negative_year) { // year first: Y-M-D or Y/M/D
        *year = negative_year ? -a : a;
        *mon = b;
        *day = c;
        if (p - third > 2)
            return false;
    } else { // M/D/Y as typed in the United States
        if (sep != '/')
            return false;
        *mon = a;
        *day = b;
        *year = c;
    }
    return *mon >= 1 && *mon <= 12 && *day >= 1 && *day <= 31;
}

bool parse_clock(const char *&p, long long *h, long long *m, long long *s)
{
    *s = 0;
    if (!read_number(p, h, 2) || *p++ != ':' || !read_number(p, m, 2))
        return false;
    if (*p == ':') {
        ++p;
        if (!read_number(p, s, 2))
            return false;
    }
    return *h <= 23 && *m <= 59 && *s <= 60;
}

// "Z", "+hhmm", "+hh:mm" or "+hh"; false when something else follows.
bool parse_offset(const char *&p, bool *present, long *offset)
{
    *present = false;
    if (*p == 'Z') {
        ++p;
        *present = true;
        *offset = 0;
        return true;
    }
    if (*p != '+' && *p != '-')
        return true;
    int sign = *p++ == '-' ? -1 : 1;
    long long hh, mm = 0;
    const char *start = p;
    if (!read_number(p, &hh, 4))
        return false;
    if (p - start == 4) {
        mm = hh % 100;
        hh /= 100;
    } else if (p - start == 2 && *p == ':') {
        ++p;
        if (!read_number(p, &mm, 2))
            return false;
    } else if (p - start != 2) {
        return false;
    }
    if (hh > 15 || mm > 59)
        return false;
    *present = true;
    *offset = sign * static_cast<long>(hh * 3600 + mm * 60);
    return true;
}

} // namespace

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The fields of a day count since 1970-01-01 (the proleptic Gregorian calendar).
void civil_from_days(int64_t z, int64_t *y, int *m, int *d)
{
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// "00" to "99", two characters each.
constexpr auto TWO_DIGITS = [] {
    std::array<char, 200> d{};
    for (int i = 0; i < 100; i++) {
        d[size_t(2 * i)] = char('0' + i / 10);
        d[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return d;
}();

void two(char *p, int v) { memcpy(p, &TWO_DIGITS[size_t(2 * v)], 2); }

constexpr size_t TIME_TEXT = 24; // "YYYY-MM-DDTHH:MM:SS+hhmm"

// Writes the time text of the local time `local` (seconds since the epoch, offset off
// already added) with off's text; false for a year of other than four digits (strftime
// pads none) or an offset of 100 hours or more, which strftime writes.
bool write_local(int64_t local, long off, char *buf)
{
    const int64_t days = floor_div(local, 86400);
    const int64_t secs = local - days * 86400;
    int64_t year;
    int mon, mday;
    civil_from_days(days, &year, &mon, &mday);
    const long mag = off < 0 ? -off : off;
    if (year < 1000 || year > 9999 || mag / 3600 > 99)
        return false;
    two(buf, int(year / 100));
    two(buf + 2, int(year % 100));
    buf[4] = '-';
    two(buf + 5, mon);
    buf[7] = '-';
    two(buf + 8, mday);
    buf[10] = 'T';
    two(buf + 11, int(secs / 3600));
    buf[13] = ':';
    two(buf + 14, int(secs / 60 % 60));
    buf[16] = ':';
    two(buf + 17, int(secs % 60));
    buf[19] = off < 0 ? '-' : '+';
    two(buf + 20, int(mag / 3600));
    two(buf + 22, int(mag / 60 % 60));
    buf[TIME_TEXT] = '\0';
    return true;
}

// What an hour (of UTC) looks like in local time: the offset during it and, when that
// is whole hours, the text all its seconds share ("YYYY-MM-DDTHH:" and "+hh00"), so
// that a time of a remembered hour is written by copying and four digits. The reports
// write several times per entry of tables of a hundred thousand, and localtime_r, or
// even the calendar arithmetic, costs more than the rest of an entry.
struct Hour {
    int64_t hour;
    long gmtoff;
    bool valid;
    bool texted;
    char head[14];
    char zone[5];
};

// The hour of t as local time, or null for an hour with an offset change in it or a
// time localtime_r cannot convert. An hour whose first and last second have the same
// offset keeps it throughout (no zone changes its offset twice within an hour); it is
// remembered until the process loads another zone (tzset with another TZ).
const Hour *hour_of(time_t t)
{
    static Hour hours[256];
    static const char *zone0 = nullptr, *zone1 = nullptr;
    static long zoneOffset = 0;
    if (tzname[0] != zone0 || tzname[1] != zone1 || timezone != zoneOffset) {
        for (Hour &h : hours)
            h.valid = false;
        zone0 = tzname[0];
        zone1 = tzname[1];
        zoneOffset = timezone;
    }
    // Only the years the fast text writes (0 to 9999): beyond them the hour's first
    // second would not fit a time_t.
    if (int64_t(t) < -62167219200 - 86400 || int64_t(t) > 253402300799 + 86400)
        return nullptr;
    const int64_t hour = floor_div(int64_t(t), 3600);
    Hour &slot = hours[uint64_t(hour) % 256];
    if (slot.valid && slot.hour == hour)
        return &slot;
    struct tm first, last;
    const time_t start = time_t(hour * 3600), end = start + 3599;
    if (!localtime_r(&start, &first) || !localtime_r(&end, &last) ||
        first.tm_gmtoff != last.tm_gmtoff)
        return nullptr;
    slot.hour = hour;
    slot.gmtoff = first.tm_gmtoff;
    char text[32];
    slot.texted =
        slot.gmtoff % 3600 == 0 && write_local(hour * 3600 + slot.gmtoff, slot.gmtoff, text);
    if (slot.texted) {
        memcpy(slot.head, text, sizeof slot.head);
        memcpy(slot.zone, text + 19, sizeof slot.zone);
    }
    slot.valid = true;
    return &slot;
}

size_t time_text_slow(time_t t, char *buf)
{
    struct tm tm;
    size_t n = 0;
    if (localtime_r(&t, &tm))
        n = strftime(buf, 32, "%Y-%m-%dT%H:%M:%S%z", &tm);
    if (n == 0) {
        memcpy(buf, "-", 2);
        n = 1;
    }
    return n;
}

} // namespace

size_t kest::time_text(time_t t, char *buf)
{
    // Beyond about the years 700 to 11,000 (the hand-written years are 1000 to 9999),
    // strftime; within, no sum below can overflow.
    const Hour *h = t < -40000000000LL || t > 300000000000LL ? nullptr : hour_of(t);
    if (!h)
        return time_text_slow(t, buf);
    if (h->texted) {
        const int into = int(int64_t(t) - h->hour * 3600);
        memcpy(buf, h->head, sizeof h->head);
        two(buf + 14, into / 60);
        buf[16] = ':';
        two(buf + 17, into % 60);
        memcpy(buf + 19, h->zone, sizeof h->zone);
        buf[TIME_TEXT] = '\0';
        return TIME_TEXT;
    }
    if (!write_local(int64_t(t) + h->gmtoff, h->gmtoff, buf))
        return time_text_slow(t, buf);
    return TIME_TEXT;
}

char *tconvert(const time_t *t, char *buf)
{
    if (!t)
        memcpy(buf, "-", 2);
    else
        kest::time_text(*t, buf);
    return buf;
}

namespace {

// The fields of a time text as kestReadLiteral reads it.
struct Literal {
    long long year, mon, day, h = 0, m = 0, s = 0;
    bool has_offset = false;
    long offset = 0;
};

// False for a text kestReadLiteral cannot read.
bool read_literal(const char *text, Literal *f)
{
    if (!text)
        return false;
    const char *p = text;
    while (is_blank(*p))
        ++p;
    if (!parse_date(p, &f->year, &f->mon, &f->day))
        return false;
    if (*p == 'T' || *p == ',' || *p == '_' || *p == ' ' || *p == '\t') {
        while (*p == 'T' || *p == ',' || *p == '_' || is_blank(*p))
            ++p;
        if (*p && !parse_clock(p, &f->h, &f->m, &f->s))
            return false;
    }
    if (!parse_offset(p, &f->has_offset, &f->offset))
        return false;
    while (is_blank(*p))
        ++p;
    return *p == '\0' && f->year - 1900 >= INT_MIN && f->year - 1900 <= INT_MAX;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar; a day beyond its
// month's end counts on into the next, as timegm has it.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

void kestReadLiteral(struct tm *tm, const char *text)
{
    if (!tm)
        return;
    memset(tm, 0, sizeof *tm);
    Literal f;
    if (!read_literal(text, &f))
        return;

    struct tm fields {};
    fields.tm_year = static_cast<int>(f.year - 1900);
    fields.tm_mon = static_cast<int>(f.mon - 1);
    fields.tm_mday = static_cast<int>(f.day);
    fields.tm_hour = static_cast<int>(f.h);
    fields.tm_min = static_cast<int>(f.m);
    fields.tm_sec = static_cast<int>(f.s);
    fields.tm_isdst = -1;
    if (!f.has_offset) {
        *tm = fields;
        return;
    }
    // Store the instant as local fields too, so that plain mktime also lands on it
    // (outside the one hour a daylight-saving change repeats).
    time_t instant = timegm(&fields);
    if (instant == static_cast<time_t>(-1) && !(f.year == 1969 && f.mon == 12 && f.day == 31))
        return;
    instant -= f.offset;
    struct tm local;
    if (!localtime_r(&instant, &local))
        return;
    *tm = local;
    tm->tm_isdst = -1;
    tm->tm_gmtoff = local.tm_gmtoff;
    tm->tm_zone = kOffsetMarker;
}

time_t kestUTIL_mktime(struct tm *tm)
{
    if (!tm || (tm->tm_year == 0 && tm->tm_mon == 0 && tm->tm_mday == 0))
        return static_cast<time_t>(-1);
    if (tm->tm_zone == kOffsetMarker) {
        struct tm fields = *tm;
        fields.tm_isdst = 0;
        time_t t = timegm(&fields) - tm->tm_gmtoff;
        struct tm local;
        if (localtime_r(&t, &local))
            *tm = local;
        return t;
    }
    return mktime(tm);
}

int kestConvertTime(const char *text)
{
    if (!text)
        return 0;
    long long v = 0;
    if (!read_signed(text, &v))
        return 0;
    const char *p = text;
    while (is_blank(*p))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    while (isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == 'm')
        v = v > LLONG_MAX / 60 ? LLONG_MAX : v < LLONG_MIN / 60 ? LLONG_MIN : v * 60;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

namespace kest {

namespace {

// inet_pton's dotted quad, by hand: statepack reads eight per entry line. Four decimal
// numbers up to 255 without leading zeros, three dots, nothing else.
bool strict_quad(const char *p, uint32_t *ip)
{
    uint32_t value = 0, part = 0;
    int parts = 0;
    bool digit = false;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            if (digit && part == 0)
                return false; // a leading zero
            part = part * 10 + uint32_t(c - '0');
            if (part > 255)
                return false;
            if (!digit && ++parts > 4)
                return false;
            digit = true;
        } else if ((c == '.' || c == '\0') && digit) {
            value = value << 8 | part;
            if (c == '\0')
                break;
            if (parts == 4)
                return false;
            part = 0;
            digit = false;
        } else {
            return false;
        }
    }
    if (parts < 4)
        return false;
    *ip = value;
    return true;
}

} // namespace

int parse_ipv4(const char *text, uint32_t *ip, IpText form)
{
    if (!text || !ip)
        return 0;
    if (form == IpText::Strict)
        return strict_quad(text, ip) ? 1 : 0;
    in_addr a{};
    if (inet_aton(text, &a) == 0)
        return 0;
    *ip = ntohl(a.s_addr);
    return 1;
}

int time_of_text(const char *text, time_t *t)
{
    // A text with its offset names the instant by itself: counted here, without the
    // two zone look-ups (each a local-time conversion) that kestReadLiteral and
    // kestUTIL_mktime make on the way. Years 1000 to 9999, where those cannot fail.
    Literal f;
    if (read_literal(text, &f) && f.has_offset && f.year >= 1000 && f.year <= 9999) {
        *t = static_cast<time_t>(days_from_civil(f.year, f.mon, f.day) * 86400 + f.h * 3600 +
                                 f.m * 60 + f.s - f.offset);
        return 1;
    }
    struct tm tm {};
    kestReadLiteral(&tm, text);
    // kestReadLiteral leaves the fields zeroed (day 0) for a text it cannot read.
    if (tm.tm_mday == 0)
        return 0;
    tm.tm_isdst = -1; // the conversion decides whether daylight-saving time applies
    *t = kestUTIL_mktime(&tm);
    return 1;
}

int32_t driver_zone_word()
{
    // localtime_r fills timezone and daylight from the zone rules tzset read.
    tzset();
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return static_cast<int32_t>(timezone - (daylight ? 3600 : 0));
}

std::string terminal_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace kest
