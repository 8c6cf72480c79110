// The port-mapping caches are not in this build yet: rebuilding them does nothing, so the
// daemon's refreshes cost nothing until they land.
#include "lookups/lookups.h"

void update_vlan_port_mapping_cache(unsigned char) {}
void update_auth_port_mapping_cache(unsigned char) {}
