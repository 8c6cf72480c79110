// The VLAN port cache: which switch port serves each VLAN, read from the gateway
// database's port-switch map and searched without touching the database.

#include "lookups/lookups.h"

#include "lookups/port_cache_db.h"
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <memory>

namespace {

// None (null, count 0) until the first rebuild that reaches the database's rows.
std::unique_ptr<kest::VlanPortMapping[]> pVLAN_port_mappings;
unsigned int num_port_mappings = 0;

constexpr const char *VLAN_MAPPINGS_QUERY = "SELECT psm_vlan_id, psm_port_id FROM port_switch_map "
                                            "where psm_vlan_id > 0 and psm_topology_no is null and "
                                            "psm_start_dt <= now() and psm_end_dt > now();";
// The same, with the mapping this gateway's.
constexpr const char *OWN_VLAN_MAPPINGS_QUERY =
    "SELECT psm_vlan_id, psm_port_id FROM port_switch_map where psm_vlan_id > 0 and "
    "psm_topology_no is null and psm_start_dt <= now() and psm_end_dt > now() and psm_gateway = "
    "$1;";

} // namespace

void update_vlan_port_mapping_cache(unsigned char debug)
{
    kest::PgResult res = kest::ports::rows(VLAN_MAPPINGS_QUERY, OWN_VLAN_MAPPINGS_QUERY, "vlan");
    if (!res)
        return;
    int rows = PQntuples(res.get());
    if (!kest::ports::renew(pVLAN_port_mappings, num_port_mappings, rows, "vlan", debug))
        return;
    for (int row = 0; row < rows; ++row) {
        // A row without a VLAN or a port maps nothing; taking it as 0 would give a port
        // that no switch has.
        if (PQgetisnull(res.get(), row, 0) || PQgetisnull(res.get(), row, 1)) {
            kest::log(LOG_ERR, "kescl: vlan port mapping without a VLAN or port skipped (row %d)",
                      row + 1);
            continue;
        }
        kest::VlanPortMapping &m = pVLAN_port_mappings[num_port_mappings];
        m.vlan = static_cast<uint16_t>(kest::ports::number(PQgetvalue(res.get(), row, 0)));
        m.port = static_cast<uint32_t>(kest::ports::number(PQgetvalue(res.get(), row, 1)));
        ++num_port_mappings;
        if (debug)
            kest::log(LOG_ERR, "kescl: read vlan port mapping: VLAN %u port %u", m.vlan, m.port);
    }
}

int kest_get_port_for_vlan(unsigned int *port, unsigned int vlan, unsigned char debug)
{
    auto vlan16 = static_cast<uint16_t>(vlan);
    if (debug)
        kest::log(LOG_DEBUG, "kescl: retrieving port for vlan %u", vlan16);
    if (!port || vlan16 > 4095)
        return -1;
    if (!pVLAN_port_mappings || num_port_mappings == 0) {
        if (debug)
            kest::log(LOG_DEBUG, "kescl: VLAN port mapping cache empty or uninitialized");
        return -1;
    }
    for (unsigned int i = 0; i < num_port_mappings; ++i) {
        if (pVLAN_port_mappings[i].vlan == vlan16) {
            *port = pVLAN_port_mappings[i].port;
            if (debug)
                kest::log(LOG_DEBUG, "kescl: Found port %u for vlan %u", *port, vlan16);
            return 0;
        }
    }
    return -1;
}

std::span<const kest::VlanPortMapping> kest::ports::vlan_cache()
{
    return {pVLAN_port_mappings.get(), pVLAN_port_mappings ? num_port_mappings : 0};
}

bool kest::ports::set_vlan_cache(std::span<const kest::VlanPortMapping> mappings)
{
    return kest::ports::install(pVLAN_port_mappings, num_port_mappings, mappings, "vlan");
}
