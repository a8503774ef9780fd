// Bus-coupler configuration: the terminals the driver knows, the coupler list, the
// declarations of couplers and terminals with the process-image map, the driver report and
// the shell commands.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drvSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "iocsh.h"

#include "Bx9000_MBT_Common.h"

// Holds the driver's static setup. That setup is the table of known terminal types, the list of
// couplers built by Bx9000_Coupler_Add, and each coupler's slot table filled by
// Bx9000_Terminal_Add. A coupler must exist before its terminals, and terminals go in slot after
// slot from 1. Adding a KL9010 closes the coupler and lays out its process images through
// computeMap, which puts all complex words first and the digital bits after them. The name lookup
// and the address parser serve the device supports, and the two debug flags, set from the shell,
// gate their extra messages.
int Bx9000_DRV_DEBUG = 0;
int Bx9000_DEV_DEBUG = 0;

// Each row gives the name that findTerminal matches, the type, the default of the feature
// register, and the complex words and digital bits the terminal takes. For example, KL3408 takes
// 16 words each way and KM1004 32 input bits. Row 0 is the coupler itself and can't be added as a
// terminal.
const BUSTERM_IMG_DEF busterm_img_def[32] = {
    {"Bx9000", BT_TYPE_BK9000, 0, 0x0000, 0, 0, 0, 0},
    {"KL1104", BT_TYPE_KL1104, 0, 0x0000, 0, 0, 4, 0},
    {"KL1124", BT_TYPE_KL1124, 0, 0x0000, 0, 0, 4, 0},
    {"KL1408", BT_TYPE_KL1408, 0, 0x0000, 0, 0, 8, 0},
    {"KL1488", BT_TYPE_KL1488, 0, 0x0000, 0, 0, 8, 0},
    {"KL2012", BT_TYPE_KL2012, 0, 0x0000, 0, 0, 0, 2},
    {"KL2114", BT_TYPE_KL2114, 0, 0x0000, 0, 0, 0, 4},
    {"KL2124", BT_TYPE_KL2124, 0, 0x0000, 0, 0, 0, 4},
    {"KL2408", BT_TYPE_KL2408, 0, 0x0000, 0, 0, 0, 8},
    {"KL2502", BT_TYPE_KL2502, 1, 0x0004, 4, 4, 0, 0},
    {"KL2512", BT_TYPE_KL2512, 1, 0x0004, 4, 4, 0, 0},
    {"KL2622", BT_TYPE_KL2622, 0, 0x0000, 0, 0, 0, 2},
    {"KL2872", BT_TYPE_KL2872, 0, 0x0000, 0, 0, 0, 16},
    {"KL3064", BT_TYPE_KL3064, 1, 0x1106, 8, 8, 0, 0},
    {"KL3102", BT_TYPE_KL3102, 1, 0x0000, 4, 4, 0, 0},
    {"KL3162", BT_TYPE_KL3162, 1, 0x0180, 4, 4, 0, 0},
    {"KL3202", BT_TYPE_KL3202, 1, 0x1006, 4, 4, 0, 0},
    {"KL3204", BT_TYPE_KL3204, 1, 0x0106, 8, 8, 0, 0},
    {"KL3222", BT_TYPE_KL3222, 1, 0x00A4, 4, 4, 0, 0},
    {"KL3312", BT_TYPE_KL3312, 1, 0x1006, 4, 4, 0, 0},
    {"KL3314", BT_TYPE_KL3314, 1, 0x1006, 8, 8, 0, 0},
    {"KL3408", BT_TYPE_KL3408, 1, 0x1106, 16, 16, 0, 0},
    {"KL3468", BT_TYPE_KL3468, 1, 0x1106, 16, 16, 0, 0},
    {"KL4002", BT_TYPE_KL4002, 1, 0x0006, 4, 4, 0, 0},
    {"KL4004", BT_TYPE_KL4004, 1, 0x0006, 8, 8, 0, 0},
    {"KL4132", BT_TYPE_KL4132, 1, 0x0006, 4, 4, 0, 0},
    {"KM1004", BT_TYPE_KM1004, 0, 0x0000, 0, 0, 32, 0},
    {"KM2004", BT_TYPE_KM2004, 0, 0x0000, 0, 0, 0, 32},
    {"KL9505", BT_TYPE_KL9505, 0, 0x0000, 0, 0, 0, 0},
    {"KL9020", BT_TYPE_KL9020, 0, 0x0000, 0, 0, 0, 0},
    {"KL9080", BT_TYPE_KL9080, 0, 0x0000, 0, 0, 0, 0},
    {"KL9010", BT_TYPE_KL9010, 0, 0x0000, 0, 0, 0, 0},
};

// Lookups return null until the first Bx9000_Coupler_Add initializes the list and sets
// cplr_list_inited.
static ELLLIST bx9000_cplr_list;
static int cplr_list_inited = 0;

namespace {

// Linear search with exact name matching; null for an unknown name, which Bx9000_Terminal_Add
// reports as not supported.
const BUSTERM_IMG_DEF *findTerminal(const char *name)
{
    for (const auto &row : busterm_img_def)
        if (strcmp(row.busterm_string, name) == 0)
            return &row;
    return nullptr;
}

// Marks a slot as occupied by pointing it at its row, starts an empty init_list, and resets the
// feature register copy to the row's default.
void installSlot(INSTALLED_BUSTERM *slot, const BUSTERM_IMG_DEF *row)
{
    slot->pbusterm_img_def = row;
    ellInit(&slot->init_list);
    slot->term_r32_value = row->term_r32_dft;
}

// Image words the installed terminals take, with one more terminal of the given row.
void imageWords(const Bx9000_COUPLER *c, const BUSTERM_IMG_DEF *extra, unsigned *inWords,
                unsigned *outWords)
{
    // Digital bits are packed after the complex words and rounded up to whole words: 8 complex
    // words and 20 digital bits give (128 + 20 + 15) / 16 = 10 words.
    unsigned long cin = 0, cout = 0, din = 0, dout = 0;
    for (int s = 0; s <= BX9000_MAX_SLOTS; s++) {
        const BUSTERM_IMG_DEF *row = c->installedBusTerm[s].pbusterm_img_def;
        if (!row)
            continue;
        cin += row->complex_in_words;
        cout += row->complex_out_words;
        din += row->digital_in_bits;
        dout += row->digital_out_bits;
    }
    cin += extra->complex_in_words;
    cout += extra->complex_out_words;
    din += extra->digital_in_bits;
    dout += extra->digital_out_bits;
    *inWords = static_cast<unsigned>((16 * cin + din + 15) / 16);
    *outWords = static_cast<unsigned>((16 * cout + dout + 15) / 16);
}

// Two passes over the slots from 0, both stopping after the KL9010. The first gives each terminal
// its word offset in the complex area, and the second its bit offset in the digital area that
// follows it. E.g. with KL3102 in slot 1, KL1104 in slot 2 and KL9010 in slot 3, complex in is 64
// bits, the KL1104 bits start at bit 64, and total_in_words is (64 + 4 + 15) / 16 = 5. It runs
// under the coupler's mutex in Bx9000_Terminal_Add.
void computeMap(Bx9000_COUPLER *c)
{
    epicsUInt32 inWords = 0, outWords = 0;
    for (int s = 0; s <= BX9000_MAX_SLOTS; s++) {
        INSTALLED_BUSTERM *t = &c->installedBusTerm[s];
        if (!t->pbusterm_img_def)
            continue;
        t->complex_in_wordoffset = inWords;
        t->complex_out_wordoffset = outWords;
        inWords += t->pbusterm_img_def->complex_in_words;
        outWords += t->pbusterm_img_def->complex_out_words;
        if (t->pbusterm_img_def->busterm_type == BT_TYPE_KL9010)
            break;
    }
    c->complex_in_bits = static_cast<epicsUInt16>(16 * inWords);
    c->complex_out_bits = static_cast<epicsUInt16>(16 * outWords);
    if (Bx9000_DRV_DEBUG)
        errlogPrintf("%d words complex in and %d words complex out mapped for Bx9000 %s!\n",
                     static_cast<int>(inWords), static_cast<int>(outWords), MBT_GetName(c->mbt_link));

    epicsUInt32 inBits = 0, outBits = 0;
    for (int s = 0; s <= BX9000_MAX_SLOTS; s++) {
        INSTALLED_BUSTERM *t = &c->installedBusTerm[s];
        if (!t->pbusterm_img_def)
            continue;
        t->digital_in_bitoffset = c->complex_in_bits + inBits;
        t->digital_out_bitoffset = c->complex_out_bits + outBits;
        inBits += t->pbusterm_img_def->digital_in_bits;
        outBits += t->pbusterm_img_def->digital_out_bits;
        if (t->pbusterm_img_def->busterm_type == BT_TYPE_KL9010)
            break;
    }
    c->digital_in_bits = static_cast<epicsUInt16>(inBits);
    c->digital_out_bits = static_cast<epicsUInt16>(outBits);
    if (Bx9000_DRV_DEBUG)
        errlogPrintf("%d bits digital in and %d bits digital out mapped for Bx9000 %s!\n",
                     static_cast<int>(inBits), static_cast<int>(outBits), MBT_GetName(c->mbt_link));
    // Totals round the complex and digital bits up to whole words, matching the rounding used by
    // the image check in imageWords.
    c->total_in_words = (c->complex_in_bits + c->digital_in_bits + 15u) / 16u;
    c->total_out_words = (c->complex_out_bits + c->digital_out_bits + 15u) / 16u;
}

// Undoes a partial Bx9000_Coupler_Add. The calloc left every handle null, so only the resources
// already created are released before the coupler is freed. It is called only before the coupler
// joins the list.
void releaseCoupler(Bx9000_COUPLER *c)
{
    if (c->mbt_link)
        MBT_Release(c->mbt_link);
    if (c->mutex_lock)
        epicsMutexDestroy(c->mutex_lock);
    if (c->msgQ_id)
        epicsMessageQueueDestroy(c->msgQ_id);
    free(c);
}

} // namespace

extern "C" {

// Compares exactly against the name given to the MBT link at add time. Returns null when the list
// is not yet set up, the name is null, or no coupler matches.
Bx9000_COUPLER *Bx9000_Get_Coupler_By_Name(const char *cplrname)
{
    if (!cplr_list_inited || !cplrname)
        return nullptr;
    for (ELLNODE *n = ellFirst(&bx9000_cplr_list); n; n = ellNext(n)) {
        Bx9000_COUPLER *c = reinterpret_cast<Bx9000_COUPLER *>(n);
        if (strcmp(MBT_GetName(c->mbt_link), cplrname) == 0)
            return c;
    }
    return nullptr;
}

Bx9000_COUPLER *Bx9000_First_Coupler(void)
{
    return cplr_list_inited ? reinterpret_cast<Bx9000_COUPLER *>(ellFirst(&bx9000_cplr_list)) : nullptr;
}

// Returns null after the last coupler; pcoupler must not be null.
Bx9000_COUPLER *Bx9000_Next_Coupler(Bx9000_COUPLER *pcoupler)
{
    return reinterpret_cast<Bx9000_COUPLER *>(ellNext(&pcoupler->node));
}

// Validates, allocates and wires up one coupler, then appends it to the list. Any failure before
// the append releases what was built and returns -1, so a failed add leaves the list as it was.
// The new coupler has only slot 0 filled and is not yet terminated.
int Bx9000_Coupler_Add(char *cplrname, char *ipaddr, char *init_string)
{
    if (!cplr_list_inited) {
        ellInit(&bx9000_cplr_list);
        cplr_list_inited = 1;
    }
    if (!cplrname || !*cplrname) {
        errlogPrintf("Bx9000_Coupler_Add Error: Empty coupler name!\n");
        return -1;
    }
    // inet_addr takes dotted text only, so a host name is refused. The all-ones broadcast address
    // also reads as INADDR_NONE and is refused.
    if (!ipaddr || !*ipaddr || inet_addr(ipaddr) == INADDR_NONE) {
        errlogPrintf("Bx9000_Coupler_Add %s Error: Invalid IP address!\n", cplrname);
        return -1;
    }
    if (Bx9000_Get_Coupler_By_Name(cplrname)) {
        errlogPrintf("Bx9000_Coupler_Add %s Error: Already a coupler with this name!\n", cplrname);
        return -1;
    }
    Bx9000_COUPLER *c = static_cast<Bx9000_COUPLER *>(calloc(1, sizeof(Bx9000_COUPLER)));
    if (!c) {
        errlogPrintf("Bx9000_Coupler_Add %s Error: Failed to malloc %zu bytes for coupler!\n",
                     cplrname, sizeof(Bx9000_COUPLER));
        return -1;
    }
    // The thread id starts as BX9000_NO_THREAD and the ID as Unknown, and the info records show
    // these values until they change.
    c->opthread_id = BX9000_NO_THREAD;
    strcpy(c->couplerID, "Unknown");
    // The name given here is the one every later lookup compares against; 502 is the standard
    // Modbus/TCP port.
    c->mbt_link = MBT_Init(cplrname, ipaddr, 502, 255);
    if (!c->mbt_link) {
        errlogPrintf("Bx9000_Coupler_Add %s Error: Failed to initialize ModBusTCP link!\n", cplrname);
        releaseCoupler(c);
        return -1;
    }
    c->mutex_lock = epicsMutexCreate();
    if (!c->mutex_lock) {
        errlogPrintf("Bx9000_Coupler_Add %s Error: Failed to create mutex_lock!\n", cplrname);
        releaseCoupler(c);
        return -1;
    }
    ellInit(&c->sigptr_list);
    // A message is the address of a record's signal: the pointer's own size on this host.
    c->msgQ_id = epicsMessageQueueCreate(BX9000_MSGQ_CAPACITY, sizeof(Bx9000_SIGNAL *));
    if (!c->msgQ_id) {
        errlogPrintf("Bx9000_Coupler_Add %s Error: Failed to create message queue with capacity %u!\n",
                     cplrname, BX9000_MSGQ_CAPACITY);
        releaseCoupler(c);
        return -1;
    }
    // The thread is named after the last two parts of the address; an address written with
    // fewer parts gives its whole text.
    const char *tail = strchr(ipaddr, '.');
    // E.g. an address ending in .1.20 names the thread B9K1.20; snprintf cuts the name to the size
    // of opthread_name.
    tail = tail ? strchr(tail + 1, '.') : nullptr;
    snprintf(c->opthread_name, sizeof c->opthread_name, "B9K%s", tail ? tail + 1 : ipaddr);
    // Slot 0 gets the coupler row, so that Bx9000_Terminal_Add finds a filled slot in front of
    // slot 1.
    installSlot(&c->installedBusTerm[0], &busterm_img_def[0]);
    ellAdd(&bx9000_cplr_list, &c->node);
    return 0;
}

// Argument checks and lookups run first. The state checks and the image limit follow under the
// coupler's mutex, and the slot is filled only when all of them pass. Each terminal must go into
// the free slot right after a filled one, and nothing may follow a KL9010.
int Bx9000_Terminal_Add(char *cplrname, unsigned short slot, char *btname, char *init_string)
{
    if (!cplrname || !*cplrname) {
        errlogPrintf("Bx9000_Terminal_Add Error: Empty Bx9000 coupler name!\n");
        return -1;
    }
    // slot indexes installedBusTerm directly; slot 0 belongs to the coupler and can't be taken.
    if (slot < 1 || slot > BX9000_MAX_SLOTS) {
        errlogPrintf("Bx9000_Terminal_Add Error: Slot number is illegal!\n");
        return -1;
    }
    if (!btname || !*btname) {
        errlogPrintf("Bx9000_Terminal_Add Error: Empty terminal type name!\n");
        return -1;
    }
    // Without this check, findTerminal would match the coupler's own row.
    if (strcmp(btname, "Bx9000") == 0) {
        errlogPrintf("Bx9000_Terminal_Add Error: Bx9000 is a controller name, not a terminal name!\n");
        return -1;
    }
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name(cplrname);
    if (!c) {
        errlogPrintf("Bx9000_Terminal_Add Error: Can't find Bx9000 coupler with name %s!\n", cplrname);
        return -1;
    }
    const BUSTERM_IMG_DEF *row = findTerminal(btname);
    if (!row) {
        errlogPrintf("Bx9000_Terminal_Add Error: Terminal type %s is not supported yet!\n", btname);
        return -1;
    }
    epicsMutexLock(c->mutex_lock);
    if (c->terminated) {
        epicsMutexUnlock(c->mutex_lock);
        errlogPrintf("Bx9000_Terminal_Add %s Error: Bx9000_Terminal_Add called after adding KL9010!\n",
                     cplrname);
        return -1;
    }
    if (c->installedBusTerm[slot].pbusterm_img_def) {
        epicsMutexUnlock(c->mutex_lock);
        errlogPrintf("Bx9000_Terminal_Add %s Error: Slot %d is already occupied!\n", cplrname, slot);
        return -1;
    }
    if (!c->installedBusTerm[slot - 1].pbusterm_img_def) {
        epicsMutexUnlock(c->mutex_lock);
        errlogPrintf("Bx9000_Terminal_Add %s Error: The slot before slot %d is empty!\n", cplrname, slot);
        return -1;
    }
    // The local images hold 1024 words each: a terminal that would take the map beyond them
    // is refused, and the coupler stays unterminated.
    unsigned inWords, outWords;
    imageWords(c, row, &inWords, &outWords);
    if (inWords > BX9000_IMAGE_WORDS || outWords > BX9000_IMAGE_WORDS) {
        epicsMutexUnlock(c->mutex_lock);
        errlogPrintf("Bx9000_Terminal_Add %s Error: %s in slot %d would need %u input and %u output "
                     "words, beyond the %d words of the process images!\n",
                     cplrname, btname, slot, inWords, outWords, BX9000_IMAGE_WORDS);
        return -1;
    }
    installSlot(&c->installedBusTerm[slot], row);
    // Only a KL9010 lays out the map; until then, the coupler's offsets and totals stay at zero.
    if (row->busterm_type == BT_TYPE_KL9010) {
        c->terminated = 1;
        computeMap(c);
    }
    epicsMutexUnlock(c->mutex_lock);
    return 0;
}

// Level 0 prints only the heading, level 1 adds the coupler names, and level 2 also the ID and
// readiness of each coupler.
long Bx9000_MBT_EPICS_Report(int level)
{
    printf("\nBx9000_MBT driver version 1.2.6\n");
    if (!cplr_list_inited) {
        printf("Bx9000_MBT_EPICS_Report Error: Coupler linked list is not initialized!\n");
        return 0;
    }
    for (Bx9000_COUPLER *c = Bx9000_First_Coupler(); c; c = Bx9000_Next_Coupler(c)) {
        if (level >= 1)
            printf("\tBeckhoff coupler %s is installed\n", MBT_GetName(c->mbt_link));
        if (level >= 2)
            printf("\tcouplerID is %s, coupler is %s\n\n", c->couplerID,
                   c->couplerReady ? "ready" : "not ready");
    }
    return 0;
}

// Reads the coupler name, slot and function from text such as cplr1:3:BTTYPE. %i also takes hex
// and leading-zero octal, so 010 means slot 8. Anything after a further colon is ignored. The
// caller's name buffers must hold at least 40 bytes, and a coupler name longer than 39 characters
// fails the scan.
int Bx9000_Parse_Address(const char *ioString, char *cplrname, int *slot, char *func)
{
    int end = 0;
    if (sscanf(ioString, "%39[^:]:%i:%39[^:]%n", cplrname, slot, func, &end) < 3)
        return -1;
    // A function name longer than its field is cut by the scan: refuse it too.
    if (ioString[end] != '\0' && ioString[end] != ':')
        return -1;
    return 0;
}

// Puts the report above and the init routine into the driver table that iocInit walks.
static drvet drvBx9000_MBT = {2, (DRVSUPFUN)Bx9000_MBT_EPICS_Report, (DRVSUPFUN)Bx9000_MBT_EPICS_Init};
epicsExportAddress(drvet, drvBx9000_MBT);

// Argument descriptions shared by the shell commands below.
static const iocshArg cplrNameArg = {"cplrname", iocshArgString};
static const iocshArg ipAddrArg = {"ipaddr", iocshArgString};
static const iocshArg initStringArg = {"init_string", iocshArgString};
static const iocshArg slotArg = {"slot", iocshArgInt};
static const iocshArg btNameArg = {"btname", iocshArgString};
static const iocshArg valueArg = {"value", iocshArgInt};

static const iocshArg *const couplerAddArgs[] = {&cplrNameArg, &ipAddrArg, &initStringArg};
static const iocshFuncDef couplerAddDef = {"Bx9000_Coupler_Add", 3, couplerAddArgs};
// The return code is dropped; a failure shows only through the printed message.
static void couplerAddCall(const iocshArgBuf *a) { Bx9000_Coupler_Add(a[0].sval, a[1].sval, a[2].sval); }

static const iocshArg *const terminalAddArgs[] = {&cplrNameArg, &slotArg, &btNameArg, &initStringArg};
static const iocshFuncDef terminalAddDef = {"Bx9000_Terminal_Add", 4, terminalAddArgs};
static void terminalAddCall(const iocshArgBuf *a)
{
    // The int slot is narrowed to unsigned short, so -1 becomes 65535 and the slot check refuses
    // it.
    Bx9000_Terminal_Add(a[0].sval, static_cast<unsigned short>(a[1].ival), a[2].sval, a[3].sval);
}

static const iocshArg *const valueArgs[] = {&valueArg};
static const iocshFuncDef drvDebugDef = {"Bx9000_DRV_DEBUG", 1, valueArgs};
// Any nonzero value turns on the extra messages that the flag gates.
static void drvDebugCall(const iocshArgBuf *a) { Bx9000_DRV_DEBUG = a[0].ival; }
static const iocshFuncDef devDebugDef = {"Bx9000_DEV_DEBUG", 1, valueArgs};
static void devDebugCall(const iocshArgBuf *a) { Bx9000_DEV_DEBUG = a[0].ival; }

// A static flag makes the registrar and the static object below register the commands only once
// between them.
void drvBx9000_MBT_Register(void)
{
    static int firstTime = 1;
    if (!firstTime)
        return;
    firstTime = 0;
    iocshRegister(&couplerAddDef, couplerAddCall);
    iocshRegister(&terminalAddDef, terminalAddCall);
    iocshRegister(&drvDebugDef, drvDebugCall);
    iocshRegister(&devDebugDef, devDebugCall);
}
epicsExportRegistrar(drvBx9000_MBT_Register);

} // extern "C"

// The commands exist as soon as the object is loaded, before any registrar runs.
class drvBx9000_MBT_iocshReg {
public:
    drvBx9000_MBT_iocshReg() { drvBx9000_MBT_Register(); }
};
// Constructing this object at load calls the register routine.
static drvBx9000_MBT_iocshReg drvBx9000_MBT_iocshRegObj;
