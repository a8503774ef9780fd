// The operator's view of the PLC link: shell commands, reports, dump, statistics reset,
// a one-off tag read, and the driver entry table whose report is drvEtherIP_report.
#include <cstdio>
#include <cstdlib>

#include "drvSup.h"
#include "epicsExport.h"
#include "iocsh.h"

#include "drvEtherIPPvt.h"

namespace {

// Scoped lock on an epicsMutex. The mutex is released in the destructor only when the constructor
// actually took it, so a NULL id or a failed lock leaves nothing to unlock. Copying is deleted so
// one lock is never released twice. Callers test the object as a bool before touching the data it
// guards.
class Lock {
public:
    // The && keeps epicsMutexLock from being called with a NULL id; ok_ is true only when the lock
    // call returned epicsMutexLockOK.
    explicit Lock(epicsMutexId id) : id_(id), ok_(id && epicsMutexLock(id) == epicsMutexLockOK) {}
    ~Lock()
    {
        if (ok_)
            epicsMutexUnlock(id_);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    explicit operator bool() const { return ok_; }

private:
    epicsMutexId id_;
    bool ok_;
};

// Narrows a pointer to unsigned so that the reports can print it with 0x%X.
unsigned hexOf(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The typed data held by a tag, or `none`; data lock held.
void print_tag_data(const TagInfo *info, const char *none)
{
    // valid_data_size 0 means the tag holds no valid data, so the caller's `none` text is printed
    // instead of a dump.
    if (!info->valid_data_size || !info->data) {
        EIP_printf(0, "%s\n", none);
        return;
    }
    // The buffer starts with the 2-byte UINT type code, so the element count is (valid_data_size -
    // 2) / element size. For example, a 4-byte type with 42 valid bytes gives 10 elements. When
    // CIP_Type_size yields 0, one element is assumed rather than dividing by zero.
    CN_UINT type;
    unpack_UINT(info->data, &type);
    size_t el = CIP_Type_size(type);
    size_t elements = el ? (info->valid_data_size - 2) / el : 1;
    dump_raw_CIP_data(info->data, elements);
    EIP_printf(0, "\n");
}

const char *yesNo(eip_bool flag) { return flag ? "yes" : "no"; }

} // namespace

extern "C" void drvEtherIP_help(void)
{
    printf("drvEtherIP V%d.%d diagnostics routines:\n", ETHERIP_MAJOR, ETHERIP_MINOR);
    printf("    int EIP_verbosity:\n");
    printf("    -  set to 0..10\n");
    printf("    double drvEtherIP_default_rate = <seconds>\n");
    printf("    -  define the default scan rate\n");
    printf("       (if neither SCAN nor INP/OUT provide one)\n");
    printf("    int EIP_buffer_limit = <bytes>\n");
    printf("    -  define the buffer limit. Default: %d\n", 500);
    printf("       The actual PLC limit is unknown, it might depend on the PLC or ENET model.\n");
    printf("    drvEtherIP_define_PLC <name>, <ip_addr>, <slot>\n");
    printf("    -  define a PLC name (used by EPICS records) as IP\n");
    printf("       (DNS name or dot-notation) and slot (0...)\n");
    printf("    drvEtherIP_read_tag <ip>, <slot>, <tag>, <elm.>, <timeout>\n");
    printf("    -  call to test a round-trip single tag read\n");
    printf("       ip: IP address (numbers or name known by IOC\n");
    printf("       slot: Slot of the PLC controller (not ENET). 0, 1, ...\n");
    printf("       timeout: milliseconds\n");
    printf("    drvEtherIP_report <level>\n");
    printf("    -  level = 0..10\n");
    printf("    drvEtherIP_dump\n");
    printf("    -  dump all tags and values; short version of ..._report\n");
    printf("    drvEtherIP_reset_statistics\n");
    printf("    -  reset error counts and min/max scan times\n");
    printf("    drvEtherIP_restart\n");
    printf("    -  in case of communication errors, driver will restart,\n");
    printf("       so calling this one directly shouldn't be necessary\n");
    printf("       but is possible\n");
    printf("\n");
    fflush(stdout);
}

// The lines above level 3 show the parsed tag, the learned request and reply sizes, and the lock
// id, all read without any lock. The buffer sizes, the write flags and the data itself are read
// only under the tag's data lock. If that lock cannot be taken, only a notice is printed for them.
extern "C" void dump_TagInfo(const TagInfo *info, int level)
{
    printf("*** Tag '%s' @ 0x%X:\n", info->string_tag, hexOf(info));
    if (level > 3) {
        // Starts as an empty string and is filled by EIP_copy_ParsedTag with the tag as parsed, so
        // the report shows how the registered name was understood.
        char compiled[EIP_MAX_TAG_LENGTH] = "";
        EIP_copy_ParsedTag(compiled, info->tag);
        printf("  scanlist            : 0x%X\n", hexOf(info->scanlist));
        printf("  compiled tag        : '%s'\n", compiled);
        printf("  elements            : %u\n", (unsigned)info->elements);
        printf("  cip_r_request_size  : %u\n", (unsigned)info->cip_r_request_size);
        printf("  cip_r_response_size : %u\n", (unsigned)info->cip_r_response_size);
        printf("  cip_w_request_size  : %u\n", (unsigned)info->cip_w_request_size);
        printf("  cip_w_response_size : %u\n", (unsigned)info->cip_w_response_size);
        printf("  data_lock ID        : 0x%X\n", hexOf(info->data_lock));
    }
    {
        Lock data(info->data_lock);
        if (!data) {
            printf("  (CANNOT GET DATA LOCK!)\n");
        } else {
            if (level > 3) {
                printf("  data_size (buffer)  : %u\n", (unsigned)info->data_size);
                printf("  valid_data_size     : %u\n", (unsigned)info->valid_data_size);
                printf("  do_write            : %s\n", yesNo(info->do_write));
                printf("  is_writing          : %s\n", yesNo(info->is_writing));
                // stdout is flushed before the EIP_printf output so that lines from the two output
                // routes come out in order.
                fflush(stdout);
                EIP_printf(0, "  data                : ");
            }
            fflush(stdout);
            print_tag_data(info, "-no data-");
        }
    }
    // transfer_time is printed after the data lock has been released.
    if (level > 3)
        printf("  transfer time       : %g secs\n", info->transfer_time);
    fflush(stdout);
}

// Level 5 and above adds the error counts, the next scheduled scan and the scan-time statistics.
// Level 6 and above dumps every tag at the same level, so those tag dumps always include their
// level-4 details. No lock is taken here.
extern "C" void dump_ScanList(const ScanList *list, int level)
{
    char text[40];
    printf("Scanlist          %g secs @ 0x%X:\n", list->period, hexOf(list));
    printf("  Status        : %s\n", list->enabled ? "enabled" : "DISABLED");
    EIP_format_time(&list->scan_time, text, sizeof text);
    printf("  Last scan     : %s\n", text);
    if (level > 4) {
        printf("  Errors        : %u\n", (unsigned)list->list_errors);
        printf("  Schedule Errs : %u\n", (unsigned)list->sched_errors);
        EIP_format_time(&list->scheduled_time, text, sizeof text);
        printf("  Next scan     : %s\n", text);
        printf("  Min. scan time: %g secs\n", list->min_scan_time);
        printf("  Max. scan time: %g secs\n", list->max_scan_time);
        printf("  Last scan time: %g secs\n", list->last_scan_time);
    }
    if (level > 5)
        for (const TagInfo *info = DLL_first(const TagInfo, &list->taginfos); info;
             info = DLL_next(const TagInfo, info))
            dump_TagInfo(info, level);
    fflush(stdout);
}

// A level of 0 or below prints a one-line banner. Each higher level adds to every PLC: identity
// and counters above 1, the scan thread and clock above 2, the connection above 3, and the scan
// lists above 4. No driver or PLC lock is taken, so the printed values may change under the scan
// threads while they are being printed.
extern "C" long drvEtherIP_report(int level)
{
    if (level <= 0) {
        printf("drvEtherIP V%d.%d - ControlLogix 5000 PLC via EtherNet/IP\n", ETHERIP_MAJOR,
               ETHERIP_MINOR);
        fflush(stdout);
        return 0;
    }
    printf("drvEtherIP V%d.%d report, -*- outline -*-\n", ETHERIP_MAJOR, ETHERIP_MINOR);
    // The driver lock stays NULL until drvEtherIP_init runs, so the report stops here.
    if (!drvEtherIP_private.lock) {
        printf(" drvEtherIP lock is 0, did you call drvEtherIP_init?\n");
        fflush(stdout);
        return 0;
    }
    if (level > 1)
        printf("  Mutex lock: 0x%X\n", hexOf(drvEtherIP_private.lock));
    for (const PLC *plc = DLL_first(const PLC, &drvEtherIP_private.PLCs); plc;
         plc = DLL_next(const PLC, plc)) {
        printf("* PLC '%s', IP '%s'\n", plc->name, plc->ip_addr ? plc->ip_addr : "");
        if (level > 1) {
            const EIPIdentityInfo &id = plc->connection.info;
            printf("  Interface name        : %s\n", id.name);
            printf("  Interface vendor      : 0x%X\n", id.vendor);
            printf("  Interface type        : 0x%X\n", id.device_type);
            printf("  Interface revision    : 0x%X\n", id.revision);
            printf("  Interface serial      : 0x%X\n", (unsigned)id.serial_number);
            printf("  scan thread slow count: %u\n", (unsigned)plc->slow_scans);
            printf("  connection errors     : %u\n", (unsigned)plc->plc_errors);
        }
        if (level > 2) {
            // A NULL thread id is shown as -dead-. Otherwise epicsThreadIsSuspended tells a
            // suspended scan thread from a running one.
            epicsThreadId tid = plc->scan_task_id;
            const char *state =
                !tid ? "-dead-" : epicsThreadIsSuspended(tid) ? "suspended" : "running";
            epicsTimeStamp now;
            char text[40];
            epicsTimeGetCurrent(&now);
            EIP_format_time(&now, text, sizeof text);
            printf("  Mutex lock            : 0x%X\n", hexOf(plc->lock));
            printf("  scan task ID          : 0x%X (%s)\n", hexOf(tid), state);
            printf("  Now                   : %s\n", text);
        }
        // buffer_limit is the connection's own copy of EIP_buffer_limit, taken when it connected.
        // It can therefore differ from the global after EIP_buffer_limit has been changed.
        if (level > 3) {
            const EIPConnection &c = plc->connection;
            printf("** ");
            printf("EIPConnection:\n");
            printf("    SOCKET          : %d\n", c.sock);
            printf("    buffer_limit    : %u\n", (unsigned)c.transfer_buffer_limit);
            printf("    millisec_timeout: %u\n", (unsigned)c.millisec_timeout);
            printf("    CN_UDINT session: 0x%08lX\n", (unsigned long)c.session);
            printf("    buffer size     : %u\n", (unsigned)c.size);
            printf("    buffer location : 0x%08lX\n",
                   (unsigned long)reinterpret_cast<uintptr_t>(c.buffer));
        }
        // Each list is dumped with the same level, so level 6 and above also lists every tag.
        if (level > 4)
            for (const ScanList *list = DLL_first(const ScanList, &plc->scanlists); list;
                 list = DLL_next(const ScanList, list)) {
                printf("** ");
                dump_ScanList(list, level);
            }
    }
    printf("\n");
    fflush(stdout);
    return 0;
}

// Prints each tag's name and value, taking locks in the documented order: driver, then PLC, then
// the tag's data lock. When a tag's data lock fails, only its name is printed.
extern "C" void drvEtherIP_dump(void)
{
    if (!drvEtherIP_private.lock) {
        printf("drvEtherIP_dump: drvEtherIP_init was not called\n");
        return;
    }
    // The driver lock is held for the whole walk. Each PLC lock is held only while that PLC's
    // lists are printed.
    Lock driver(drvEtherIP_private.lock);
    for (PLC *plc = DLL_first(PLC, &drvEtherIP_private.PLCs); plc; plc = DLL_next(PLC, plc)) {
        Lock lock(plc->lock);
        printf("PLC %s\n", plc->name);
        fflush(stdout);
        for (ScanList *list = DLL_first(ScanList, &plc->scanlists); list;
             list = DLL_next(ScanList, list))
            for (TagInfo *info = DLL_first(TagInfo, &list->taginfos); info;
                 info = DLL_next(TagInfo, info)) {
                EIP_printf(0, "%s ", info->string_tag);
                Lock data(info->data_lock);
                if (data)
                    print_tag_data(info, " - no data -");
            }
    }
    printf("\n");
    fflush(stdout);
}

// Does nothing before drvEtherIP_init. Otherwise it zeroes each PLC's counters under its lock and
// resets every list, which also makes each list due at once.
extern "C" void drvEtherIP_reset_statistics(void)
{
    if (!drvEtherIP_private.lock)
        return;
    Lock driver(drvEtherIP_private.lock);
    for (PLC *plc = DLL_first(PLC, &drvEtherIP_private.PLCs); plc; plc = DLL_next(PLC, plc)) {
        Lock lock(plc->lock);
        plc->plc_errors = 0;
        plc->slow_scans = 0;
        for (ScanList *list = DLL_first(ScanList, &plc->scanlists); list;
             list = DLL_next(ScanList, list))
            reset_ScanList(list);
    }
    // This runs while the driver lock is still held, because `driver` lives until the function
    // returns. The sleeping scan threads then pick up the lists just made due instead of waiting
    // out their sleep.
    drvEtherIP_wake_threads();
}

// A one-off read that bypasses the registry. It parses the tag, opens its own connection with a
// timeout in milliseconds, reads, dumps the data, and shuts everything down again. It returns 0
// when data came back and -1 on any failure, printing the reason.
extern "C" int drvEtherIP_read_tag(const char *ip_addr, int slot, const char *tag_name,
                                   int elements, int timeout)
{
    if (!ip_addr || !*ip_addr || !tag_name || !*tag_name) {
        printf("drvEtherIP_read_tag: needs an IP address and a tag\n");
        return -1;
    }
    if (elements < 1 || timeout < 1) {
        printf("drvEtherIP_read_tag (%s): elements (%d) and timeout (%d ms) must be positive\n",
               tag_name, elements, timeout);
        return -1;
    }
    ParsedTag *tag = EIP_parse_tag(tag_name);
    if (!tag) {
        printf("drvEtherIP_read_tag: cannot parse tag '%s'\n", tag_name);
        return -1;
    }
    // Value-initialised so that its fields start at zero before EIP_startup fills them in. The
    // failure path frees the connection buffer just as the success path does.
    EIPConnection c{};
    if (!EIP_startup(&c, ip_addr, ETHERIP_PORT, slot, static_cast<size_t>(timeout))) {
        printf("drvEtherIP_read_tag (%s): no connection to %s:%d\n", tag_name, ip_addr,
               ETHERIP_PORT);
        EIP_free_ParsedTag(tag);
        EIP_free_connection_buffer(&c);
        return -1;
    }
    int status = 0;
    size_t data_size = 0;
    const CN_USINT *data = EIP_read_tag(&c, tag, static_cast<size_t>(elements), &data_size,
                                        nullptr, nullptr);
    if (data) {
        dump_raw_CIP_data(data, static_cast<size_t>(elements));
        EIP_printf(0, "\n");
    } else {
        printf("drvEtherIP_read_tag (%s): the PLC at %s, slot %d, gave no data for %d "
               "element(s)\n",
               tag_name, ip_addr, slot, elements);
        status = -1;
    }
    // Cleanup follows one order on this path: tag, connection shutdown, then the connection
    // buffer.
    EIP_free_ParsedTag(tag);
    EIP_shutdown(&c);
    EIP_free_connection_buffer(&c);
    fflush(stdout);
    return status;
}

// ------------------------------------------------------------------- shell commands

namespace {

// Argument descriptors for the shell. ipAddr and slotArg below are shared by drvEtherIP_define_PLC
// and drvEtherIP_read_tag.
const iocshArg valueDouble = {"value", iocshArgDouble};
const iocshArg valueInt = {"value", iocshArgInt};
const iocshArg bytesInt = {"bytes", iocshArgInt};
const iocshArg *const doubleArgs[] = {&valueDouble};
const iocshArg *const intArgs[] = {&valueInt};
const iocshArg *const bytesArgs[] = {&bytesInt};

const iocshFuncDef defaultRateDef = {"drvEtherIP_default_rate", 1, doubleArgs};
const iocshFuncDef verbosityDef = {"EIP_verbosity", 1, intArgs};
const iocshFuncDef bufferLimitDef = {"EIP_buffer_limit", 1, bytesArgs};
const iocshFuncDef memStringDef = {"EIP_use_mem_string_file", 1, intArgs};
const iocshFuncDef helpDef = {"drvEtherIP_help", 0, nullptr};
const iocshFuncDef initDef = {"drvEtherIP_init", 0, nullptr};
const iocshFuncDef restartDef = {"drvEtherIP_restart", 0, nullptr};
const iocshFuncDef dumpDef = {"drvEtherIP_dump", 0, nullptr};
const iocshFuncDef resetDef = {"drvEtherIP_reset_statistics", 0, nullptr};
const iocshFuncDef reportDef = {"drvEtherIP_report", 1, intArgs};

const iocshArg plcName = {"plc_name", iocshArgString};
const iocshArg ipAddr = {"ip_addr", iocshArgString};
const iocshArg slotArg = {"slot", iocshArgInt};
const iocshArg *const defineArgs[] = {&plcName, &ipAddr, &slotArg};
const iocshFuncDef defineDef = {"drvEtherIP_define_PLC", 3, defineArgs};

const iocshArg tagName = {"tag_name", iocshArgString};
const iocshArg elementsArg = {"elements", iocshArgInt};
const iocshArg timeoutArg = {"timeout", iocshArgInt};
const iocshArg *const readArgs[] = {&ipAddr, &slotArg, &tagName, &elementsArg, &timeoutArg};
const iocshFuncDef readDef = {"drvEtherIP_read_tag", 5, readArgs};

// These setters copy the shell value straight into the driver's globals.
void callDefaultRate(const iocshArgBuf *a) { drvEtherIP_default_rate = a[0].dval; }
void callVerbosity(const iocshArgBuf *a) { EIP_verbosity = a[0].ival; }
// The smallest combined transfer there is: one read of one SINT element of a tag whose name
// is one character. A limit below it leaves every tag out of every transfer.
size_t smallest_transfer()
{
    // Service, reserved, general status, extended status size, type, one byte of data.
    constexpr size_t smallest_read_reply = 4 + 2 + 1;
    // request stays 0 if "A" cannot be parsed; the floor is then only the multi-request framing
    // around an empty item.
    size_t request = 0;
    if (ParsedTag *tag = EIP_parse_tag("A")) {
        request = CIP_ReadData_size(tag);
        EIP_free_ParsedTag(tag);
    }
    // One item has to fit both the combined request going out and the combined reply coming back,
    // so the larger of the two sizes is the floor. The reply item counts 7 bytes: a 4-byte header,
    // a 2-byte type and 1 SINT.
    const size_t req = CIP_MultiRequest_size(1, request);
    const size_t resp = CIP_MultiResponse_size(1, smallest_read_reply);
    return req > resp ? req : resp;
}

void callBufferLimit(const iocshArgBuf *a)
{
    const size_t smallest = smallest_transfer();
    // The sign test comes first. Casting -1 to size_t would give the largest size_t value, which
    // would pass the size test.
    if (a[0].ival < 0 || static_cast<size_t>(a[0].ival) < smallest) {
        printf("EIP_buffer_limit: %d bytes cannot hold a single request (at least %lu bytes);"
               " the limit stays %lu bytes\n",
               a[0].ival, (unsigned long)smallest, (unsigned long)EIP_buffer_limit);
        fflush(stdout);
        return;
    }
    printf("Changing buffer limit from %lu ", (unsigned long)EIP_buffer_limit);
    printf("to %lu bytes\n", (unsigned long)a[0].ival);
    // Each PLC copies the limit when it connects.
    printf("The new limit applies from each PLC's next connection\n");
    fflush(stdout);
    // Only the global is changed. Connections already open keep the limit they copied until they
    // reconnect.
    EIP_buffer_limit = a[0].ival;
}
void callMemString(const iocshArgBuf *a) { EIP_use_mem_string_file = a[0].ival; }
void callHelp(const iocshArgBuf *) { drvEtherIP_help(); }
void callInit(const iocshArgBuf *) { drvEtherIP_init(); }
void callRestart(const iocshArgBuf *) { drvEtherIP_restart(); }
void callDump(const iocshArgBuf *) { drvEtherIP_dump(); }
void callReset(const iocshArgBuf *) { drvEtherIP_reset_statistics(); }
void callReport(const iocshArgBuf *a) { drvEtherIP_report(a[0].ival); }
void callDefine(const iocshArgBuf *a) { drvEtherIP_define_PLC(a[0].sval, a[1].sval, a[2].ival); }
void callRead(const iocshArgBuf *a)
{
    drvEtherIP_read_tag(a[0].sval, a[1].ival, a[2].sval, a[3].ival, a[4].ival);
}

// Adapts drvEtherIP_report to the report slot of the driver entry table.
long reportDriver(int level) { return drvEtherIP_report(level); }

} // namespace

// Registers each shell command definition with the function that unpacks its arguments. The
// definitions and their argument arrays are static, so they outlive the registration.
extern "C" void drvEtherIP_Register(void)
{
    iocshRegister(&defaultRateDef, callDefaultRate);
    iocshRegister(&verbosityDef, callVerbosity);
    iocshRegister(&bufferLimitDef, callBufferLimit);
    iocshRegister(&memStringDef, callMemString);
    iocshRegister(&helpDef, callHelp);
    iocshRegister(&initDef, callInit);
    iocshRegister(&restartDef, callRestart);
    iocshRegister(&dumpDef, callDump);
    iocshRegister(&resetDef, callReset);
    iocshRegister(&reportDef, callReport);
    iocshRegister(&defineDef, callDefine);
    iocshRegister(&readDef, callRead);
}

extern "C" {
// In the EPICS drvet layout, 2 is the number of entries that follow: report, then init. The init
// slot is nullptr, so iocInit starts nothing through this table, and drvEtherIP_init has to come
// from the shell.
drvet drvEtherIP = {2, reinterpret_cast<DRVSUPFUN>(reportDriver), nullptr};
}
// The export makes the table findable by name through a driver() entry in a dbd file, and the
// registrar lets a registrar() entry run drvEtherIP_Register at startup.
epicsExportAddress(drvet, drvEtherIP);
epicsExportRegistrar(drvEtherIP_Register);
