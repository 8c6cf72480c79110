// The concentrator port cache: which switch port serves each authentication
// concentrator (by its service location), read from the gateway database and searched
// without touching the database.

#include "lookups/lookups.h"

#include "lookups/port_cache_db.h"
#include "platform/kestutil/kestutil.h"

#include <strings.h>
#include <syslog.h>

#include <cstring>
#include <memory>

namespace {

// None (null, count 0) until the first rebuild that reaches the database's rows.
std::unique_ptr<kest::AuthPortMapping[]> pAuth_port_mappings;
unsigned int num_port_mappings = 0;

constexpr const char *AUTH_MAPPINGS_QUERY =
    "select auth_concentrator.auth_concentrator_mac, auth_concentrator.auth_concentrator_ip, "
    "auth_concentrator.auth_concentrator_service_location, port_switch_map.psm_port_id from "
    "auth_concentrator, "
    "port_switch_map where port_switch_map.psm_auth_concentrator_service_location_id = "
    "auth_concentrator.auth_concentrator_service_location and port_switch_map.psm_topology_no is "
    "null and "
    "port_switch_map.psm_start_dt <= now() and port_switch_map.psm_end_dt > now()";
// The same, with the concentrator and its port mapping both this gateway's.
constexpr const char *OWN_AUTH_MAPPINGS_QUERY =
    "select auth_concentrator.auth_concentrator_mac, auth_concentrator.auth_concentrator_ip, "
    "auth_concentrator.auth_concentrator_service_location, port_switch_map.psm_port_id from "
    "auth_concentrator, port_switch_map where "
    "port_switch_map.psm_auth_concentrator_service_location_id = "
    "auth_concentrator.auth_concentrator_service_location and port_switch_map.psm_topology_no is "
    "null and port_switch_map.psm_start_dt <= now() and port_switch_map.psm_end_dt > now() and "
    "auth_concentrator.auth_concentrator_gateway = $1 and port_switch_map.psm_gateway = $1";

// The text kestUTIL_btom writes for six zero bytes: a concentrator not known by MAC.
constexpr const char *ZERO_MAC_TEXT = "00:00:00:00:00:00";

// Copies a column's text into a cache field when it fits with its terminator. A longer
// text is no MAC or IP the gateway writes, and cut it could name another concentrator.
template <size_t N>
bool take_text(char (&field)[N], const char *text)
{
    size_t len = strlen(text);
    if (len >= N)
        return false;
    memcpy(field, text, len + 1);
    return true;
}

} // namespace

void update_auth_port_mapping_cache(unsigned char debug)
{
    kest::PgResult res = kest::ports::rows(AUTH_MAPPINGS_QUERY, OWN_AUTH_MAPPINGS_QUERY, "auth");
    if (!res)
        return;
    int rows = PQntuples(res.get());
    if (!kest::ports::renew(pAuth_port_mappings, num_port_mappings, rows, "auth", debug))
        return;
    for (int row = 0; row < rows; ++row) {
        const PGresult *r = res.get();
        kest::AuthPortMapping &m = pAuth_port_mappings[num_port_mappings];
        // A missing MAC or IP is kept as an empty text, which never matches; a missing
        // port maps nothing (the join already needs the location).
        if (PQgetisnull(r, row, 3)) {
            kest::log(LOG_ERR, "kescl: auth port mapping without a port skipped (row %d)", row + 1);
            continue;
        }
        if (!take_text(m.mac, PQgetvalue(r, row, 0)) || !take_text(m.ip, PQgetvalue(r, row, 1))) {
            kest::log(LOG_ERR,
                      "kescl: auth port mapping with a MAC or IP text too long skipped (row %d)",
                      row + 1);
            m = kest::AuthPortMapping{};
            continue;
        }
        m.location = static_cast<uint16_t>(kest::ports::number(PQgetvalue(r, row, 2)));
        m.port = static_cast<uint16_t>(kest::ports::number(PQgetvalue(r, row, 3)));
        ++num_port_mappings;
        if (debug)
            kest::log(LOG_ERR,
                      "kescl: read auth port mapping: Conc MAC %s IP %s LocationID %u Port %u",
                      m.mac, m.ip, m.location, m.port);
    }
}

int kest_get_port_for_auth_concentrator(unsigned int *port, const char *mac, const char *ip,
                                        unsigned char debug)
{
    mac = mac ? mac : "";
    ip = ip ? ip : "";
    if (debug)
        kest::log(LOG_DEBUG, "kescl: retrieving port for auth concentrator MAC %s IP %s", mac, ip);
    if (!port)
        return -1;
    if (!pAuth_port_mappings || num_port_mappings == 0) {
        if (debug)
            kest::log(LOG_DEBUG, "kescl: Auth port mapping cache empty or uninitialized");
        return -1;
    }
    bool mac_usable = *mac && strcasecmp(mac, ZERO_MAC_TEXT) != 0;
    for (unsigned int i = 0; i < num_port_mappings; ++i) {
        const kest::AuthPortMapping &m = pAuth_port_mappings[i];
        bool by_mac = mac_usable && strcasecmp(m.mac, mac) == 0;
        // An empty IP names no concentrator, so it never matches another empty one.
        bool by_ip = !by_mac && *mac && *ip && strcasecmp(m.ip, ip) == 0;
        if (by_mac || by_ip) {
            *port = m.port;
            if (debug)
                kest::log(LOG_DEBUG, "kescl: Found port num %u for auth conc MAC %s IP %s", *port,
                          mac, ip);
            return 0;
        }
    }
    return -1;
}

std::span<const kest::AuthPortMapping> kest::ports::auth_cache()
{
    return {pAuth_port_mappings.get(), pAuth_port_mappings ? num_port_mappings : 0};
}

bool kest::ports::set_auth_cache(std::span<const kest::AuthPortMapping> mappings)
{
    return kest::ports::install(pAuth_port_mappings, num_port_mappings, mappings, "auth");
}
