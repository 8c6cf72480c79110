// kestports: rebuilds this process's two port-mapping caches with every mapping logged,
// which shows an operator what the database maps now. kescl --updateports runs it, so
// that kescl itself never loads the database client library.

#include "lookups/lookups.h"

#include "platform/kestutil/kestutil.h"

int main()
{
    kestMSG_Setup("kestrdi", 0, 128, 0);
    update_vlan_port_mapping_cache(1);
    update_auth_port_mapping_cache(1);
    return 0;
}
