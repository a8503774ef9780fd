// The coupler's communication watchdog: its time, type, reset and elapsed status, on a link or
// on a coupler named by its declared name or its address. Every request waits at most 2 s.
#include <cstdio>

#include "errlog.h"

#include "Bx9000_MBT_Common.h"

namespace {

const unsigned kTimeout = 2;

// The link's last error as text, for the failure messages.
void printLinkError(const char *who, ModBusTCP_Link link)
{
    unsigned err = 0;
    char text[40] = "";
    MBT_GetLastErr(link, &err);
    MBT_ErrCodeToString(err, text, sizeof text);
    printf("%s: error code 0x%04x, %s\n", who, err, text);
}

// A link to a declared coupler (shared with the driver) or a temporary one to an address,
// released again when the object goes.
class BK_Coupler {
public:
    explicit BK_Coupler(char *pNameOrIpAddr);
    virtual ~BK_Coupler();
    ModBusTCP_Link GetModBusLink() const { return m_pModBusLink; }
    BK_Coupler(const BK_Coupler &) = delete;
    BK_Coupler &operator=(const BK_Coupler &) = delete;

private:
    bool m_fCreated = false;
    ModBusTCP_Link m_pModBusLink = nullptr;
};

BK_Coupler::BK_Coupler(char *pNameOrIpAddr)
{
    if (!pNameOrIpAddr)
        return;
    if (Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name(pNameOrIpAddr)) {
        m_pModBusLink = c->mbt_link;
        return;
    }
    char name[] = "BH1";
    ModBusTCP_Link link = MBT_Init(name, pNameOrIpAddr, 502, 255);
    if (!link)
        return;
    if (MBT_Connect(link, 3) != 0) {
        MBT_Release(link);
        return;
    }
    m_pModBusLink = link;
    m_fCreated = true;
}

BK_Coupler::~BK_Coupler()
{
    if (m_fCreated && m_pModBusLink) {
        MBT_Release(m_pModBusLink);
        m_pModBusLink = nullptr;
    }
}

} // namespace

extern "C" {

int MBT_ResetWatchdog(ModBusTCP_Link link)
{
    if (MBT_Function6(link, BK_REG_WATCHDOG_RESET, BK_WATCHDOG_RESET_WORD_0, kTimeout) != 0 ||
        MBT_Function6(link, BK_REG_WATCHDOG_RESET, BK_WATCHDOG_RESET_WORD_1, kTimeout) != 0) {
        printLinkError("MBT_ResetWatchdog: Error resetting watchdog", link);
        return -1;
    }
    return 0;
}

int MBT_SetWatchdogTimeout(ModBusTCP_Link link, unsigned timeout)
{
    // The register holds 16 bits: a longer time would be written cut, 65536 as "off".
    if (timeout > 0xFFFF) {
        errPrintf(-1, __FILE__, __LINE__,
                  "MBT_SetWatchdogTimeout: Error setting timeout! %u ms is above the coupler's "
                  "65535 ms; nothing written.\n",
                  timeout);
        return -1;
    }
    MBT_ResetWatchdog(link);
    const int status = MBT_Function6(link, BK_REG_WATCHDOG_TIMEOUT, static_cast<unsigned short>(timeout),
                                     kTimeout);
    if (status != 0) {
        errPrintf(status, __FILE__, __LINE__, "MBT_SetWatchdogTimeout: Error setting timeout!\n");
        printLinkError("MBT_SetWatchdogTimeout", link);
        return status;
    }
    if (timeout)
        printf("Watchdog timeout is now %dms.\n\n", static_cast<int>(timeout));
    else
        printf("Watchdog timeout is now disabled.\nCall BK_SetWatchdogTimeout() to enable.\n\n");
    return 0;
}

int MBT_DisableWatchdog(ModBusTCP_Link link) { return MBT_SetWatchdogTimeout(link, 0); }

int MBT_SetWatchdogType(ModBusTCP_Link link, unsigned tyWatchdog)
{
    if (MBT_Function6(link, BK_REG_WATCHDOG_TYPE, static_cast<unsigned short>(tyWatchdog), kTimeout) != 0) {
        printLinkError("MBT_SetWatchdogType: Error setting watchdog type", link);
        return -1;
    }
    printf("Watchdog type is now %s.\n", tyWatchdog ? "R/W Telegram" : "Write Telegram");
    return 0;
}

// 1 elapsed, 0 running or off, -1 when the status could not be read.
int MBT_CheckWatchdog(ModBusTCP_Link link, unsigned fQuiet)
{
    unsigned short status = 0;
    if (MBT_Function3(link, BK_REG_COUPLER_STATUS, 1, &status, kTimeout) != 0) {
        if (!fQuiet)
            printLinkError("Watchdog status is unknown: cannot read the coupler status", link);
        return -1;
    }
    const int elapsed = (status & BK_STATUS_WATCHDOG_ELAPSED) ? 1 : 0;
    if (!fQuiet)
        printf("Watchdog status is %s.\n", elapsed ? "ELAPSED" : "OK");
    return elapsed;
}

int BK_CheckWatchdog(char *pNameOrIpAddr, unsigned fQuiet)
{
    BK_Coupler coupler(pNameOrIpAddr);
    return coupler.GetModBusLink() ? MBT_CheckWatchdog(coupler.GetModBusLink(), fQuiet) : 0;
}

int BK_SetWatchdogTimeout(char *pNameOrIpAddr, unsigned timeout)
{
    BK_Coupler coupler(pNameOrIpAddr);
    return coupler.GetModBusLink() ? MBT_SetWatchdogTimeout(coupler.GetModBusLink(), timeout) : 0;
}

int BK_DisableWatchdog(char *pNameOrIpAddr) { return BK_SetWatchdogTimeout(pNameOrIpAddr, 0); }

int BK_SetWatchdogType(char *pNameOrIpAddr, unsigned tyWatchdog)
{
    BK_Coupler coupler(pNameOrIpAddr);
    return coupler.GetModBusLink() ? MBT_SetWatchdogType(coupler.GetModBusLink(), tyWatchdog) : 0;
}

int BK_ResetWatchdog(char *pNameOrIpAddr)
{
    BK_Coupler coupler(pNameOrIpAddr);
    if (!coupler.GetModBusLink())
        return 0;
    const int status = MBT_ResetWatchdog(coupler.GetModBusLink());
    MBT_CheckWatchdog(coupler.GetModBusLink(), 0);
    return status;
}

} // extern "C"
