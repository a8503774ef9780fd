/*
 * Reads one value of a process variable through a Channel Access client, as an outside client
 * would. Each call creates its own client context, connects, fetches one element, waits, then
 * clears the channel and destroys the context. Any failure becomes a `std::runtime_error`, so a
 * test that reads a missing or unreachable channel stops with an exception rather than a wrong
 * value.
 */
#include "restoreTestCa.h"

#include <stdexcept>

#include "cadef.h"

namespace {

// Each step runs only while the previous one returned `ECA_NORMAL`, with up to 5 s allowed for the
// connect and again for the get. The channel is cleared and the context destroyed before any
// throw, so a failed read leaves no context behind for the next call.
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
