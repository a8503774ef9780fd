#include "restoreTestCa.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "cadef.h"

void restoreTestCaEnv()
{
    // Test programs may run side by side: each takes a pair of ports of its own.
    unsigned port = 30000 + unsigned(getpid() % 2500) * 2;
    std::string server = std::to_string(port);
    std::string beacon = std::to_string(port + 1);
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CA_SERVER_PORT", server.c_str(), 1);
    setenv("EPICS_CA_REPEATER_PORT", beacon.c_str(), 1);
    setenv("EPICS_CAS_SERVER_PORT", server.c_str(), 1);
    setenv("EPICS_CAS_BEACON_PORT", beacon.c_str(), 1);
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
}

namespace {

template <class T>
void caRead(const std::string &pv, chtype type, T *value)
{
    if (ca_context_create(ca_enable_preemptive_callback) != ECA_NORMAL)
        throw std::runtime_error("no CA context");
    chid ch = nullptr;
    int status = ca_create_channel(pv.c_str(), nullptr, nullptr, 0, &ch);
    if (status == ECA_NORMAL)
        status = ca_pend_io(5.0);
    if (status == ECA_NORMAL)
        status = ca_array_get(type, 1, ch, value);
    if (status == ECA_NORMAL)
        status = ca_pend_io(5.0);
    if (ch)
        ca_clear_channel(ch);
    ca_context_destroy();
    if (status != ECA_NORMAL)
        throw std::runtime_error("CA read of " + pv + " failed");
}

} // namespace

std::string caGetText(const std::string &pv)
{
    dbr_string_t s = {};
    caRead(pv, DBR_STRING, &s);
    return std::string(s);
}

double caGetNumber(const std::string &pv)
{
    dbr_double_t d = 0;
    caRead(pv, DBR_DOUBLE, &d);
    return d;
}
