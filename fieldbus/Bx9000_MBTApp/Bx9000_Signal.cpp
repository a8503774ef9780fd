// Signals: the built-in definitions of every terminal channel, the registration of a record
// against coupler, slot and function, and the default process and output-initialisation
// functions that move values between signals and the local process images.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbCommon.h"
#include "errlog.h"

#include "Bx9000_MBT_Common.h"

namespace {

// One row per terminal function family; buildTable expands each row into one definition per
// channel.
struct Channels {
    const char *terminal;
    E_BUSTERM_TYPE type;
    const char *prefix;  // function name before the channel number
    // A value of 0 means a single function whose name is the prefix alone, with no channel number.
    int channels;
    E_BUSTERM_OPTYPE op;
    E_EPICS_RTYPE rtype;
    E_DATA_TYPE dtype;
    epicsUInt32 effbits;  // complex channels only
};

// Digital channel n is bit n - 1; complex channel n is data word 2n - 1.
const Channels kChannels[] = {
    {"KL1104", BT_TYPE_KL1104, "R_DIG_IN_", 4, BT_OPTYPE_READ_INPUT_DIMG, EPICS_RTYPE_BI, DTYP_UINT16, 0},
    {"KL1124", BT_TYPE_KL1124, "R_DIG_IN_", 4, BT_OPTYPE_READ_INPUT_DIMG, EPICS_RTYPE_BI, DTYP_UINT16, 0},
    {"KL1408", BT_TYPE_KL1408, "R_DIG_IN_", 8, BT_OPTYPE_READ_INPUT_DIMG, EPICS_RTYPE_BI, DTYP_UINT16, 0},
    {"KL1488", BT_TYPE_KL1488, "R_DIG_IN_", 8, BT_OPTYPE_READ_INPUT_DIMG, EPICS_RTYPE_BI, DTYP_UINT16, 0},
    {"KM1004", BT_TYPE_KM1004, "R_DIG_IN_", 32, BT_OPTYPE_READ_INPUT_DIMG, EPICS_RTYPE_BI, DTYP_UINT16, 0},
    {"KL2012", BT_TYPE_KL2012, "W_DIG_OUT_", 2, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KL2114", BT_TYPE_KL2114, "W_DIG_OUT_", 4, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KL2124", BT_TYPE_KL2124, "W_DIG_OUT_", 4, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KL2408", BT_TYPE_KL2408, "W_DIG_OUT_", 8, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KL2502", BT_TYPE_KL2502, "W_DUTY_CYCLE_", 2, BT_OPTYPE_WRITE_OUTPUT_CIMG, EPICS_RTYPE_AO, DTYP_UINT16, 0},
    {"KL2502", BT_TYPE_KL2502, "W_PERIOD", 0, BT_OPTYPE_WRITE_TERM_REG, EPICS_RTYPE_AO, DTYP_UINT16, 0},
    {"KL2512", BT_TYPE_KL2512, "W_DUTY_CYCLE_", 2, BT_OPTYPE_WRITE_OUTPUT_CIMG, EPICS_RTYPE_AO, DTYP_UINT16, 0},
    {"KL2512", BT_TYPE_KL2512, "W_PERIOD", 0, BT_OPTYPE_WRITE_TERM_REG, EPICS_RTYPE_AO, DTYP_UINT16, 0},
    {"KL2622", BT_TYPE_KL2622, "W_DIG_OUT_", 2, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KL2872", BT_TYPE_KL2872, "W_DIG_OUT_", 16, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KM2004", BT_TYPE_KM2004, "W_DIG_OUT_", 32, BT_OPTYPE_WRITE_OUTPUT_DIMG, EPICS_RTYPE_BO, DTYP_UINT16, 0},
    {"KL3064", BT_TYPE_KL3064, "R_ANA_IN_", 4, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_UINT16, 15},
    {"KL3102", BT_TYPE_KL3102, "R_ANA_IN_", 2, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 16},
    {"KL3162", BT_TYPE_KL3162, "R_ANA_IN_", 2, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_UINT16, 16},
    {"KL3202", BT_TYPE_KL3202, "R_ANA_IN_", 2, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 16},
    {"KL3204", BT_TYPE_KL3204, "R_ANA_IN_", 4, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 16},
    {"KL3222", BT_TYPE_KL3222, "R_ANA_IN_", 2, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 16},
    {"KL3312", BT_TYPE_KL3312, "R_ANA_IN_", 2, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 16},
    {"KL3314", BT_TYPE_KL3314, "R_ANA_IN_", 4, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 16},
    {"KL3408", BT_TYPE_KL3408, "R_ANA_IN_", 8, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_SINT16, 15},
    {"KL3468", BT_TYPE_KL3468, "R_ANA_IN_", 8, BT_OPTYPE_READ_INPUT_CIMG, EPICS_RTYPE_AI, DTYP_UINT16, 15},
    {"KL4002", BT_TYPE_KL4002, "W_ANA_OUT_", 2, BT_OPTYPE_WRITE_OUTPUT_CIMG, EPICS_RTYPE_AO, DTYP_UINT16, 15},
    {"KL4004", BT_TYPE_KL4004, "W_ANA_OUT_", 4, BT_OPTYPE_WRITE_OUTPUT_CIMG, EPICS_RTYPE_AO, DTYP_UINT16, 15},
    {"KL4132", BT_TYPE_KL4132, "W_ANA_OUT_", 2, BT_OPTYPE_WRITE_OUTPUT_CIMG, EPICS_RTYPE_AO, DTYP_SINT16, 16},
};

// Rows keep the order of kChannels, which matters because findSigDef returns the first match. A
// 2-channel row with prefix R_ANA_IN_ gives R_ANA_IN_1 at word 1 and R_ANA_IN_2 at word 3. A
// 4-channel digital row gives bits 0 to 3.
std::vector<BUSTERM_SIG_DEF> buildTable()
{
    std::vector<BUSTERM_SIG_DEF> rows;
    for (const Channels &c : kChannels) {
        const int n = c.channels ? c.channels : 1;
        for (int ch = 1; ch <= n; ch++) {
            BUSTERM_SIG_DEF row;
            // Zeroing first leaves every union member and string byte that is not set below at
            // zero.
            memset(&row, 0, sizeof row);
            strcpy(row.busterm_string, c.terminal);
            row.busterm_type = c.type;
            // snprintf truncates a name that is longer than the function field.
            if (c.channels)
                snprintf(row.function, sizeof row.function, "%s%d", c.prefix, ch);
            else
                snprintf(row.function, sizeof row.function, "%s", c.prefix);
            row.busterm_optype = c.op;
            row.epics_rtype = c.rtype;
            row.data_type = c.dtype;
            switch (c.op) {
            case BT_OPTYPE_READ_INPUT_DIMG:
            case BT_OPTYPE_WRITE_OUTPUT_DIMG:
                row.args.dimg_rw.boffset = static_cast<epicsUInt32>(ch - 1);
                row.args.dimg_rw.nbits = 1;
                break;
            // Terminal-register rows get fixed offsets 1 and register 0, not per-channel values.
            case BT_OPTYPE_WRITE_TERM_REG:
                row.args.term_reg.Rwoffset = 1;
                row.args.term_reg.Wwoffset = 1;
                row.args.term_reg.reg = 0;
                break;
            // Every other operation is treated as a complex-image one: one data word per channel,
            // carrying the row's effective bit count.
            default:
                row.args.cimg_rw.woffset = static_cast<epicsUInt32>(2 * ch - 1);
                row.args.cimg_rw.nwords = 1;
                row.args.cimg_rw.effbits = c.effbits;
                break;
            }
            rows.push_back(row);
        }
    }
    return rows;
}

const std::vector<BUSTERM_SIG_DEF> &table()
{
    // Built on the first call. A function-local static is initialised once even with several
    // threads, and the vector is never changed afterwards, so pointers into it stay valid for the
    // whole run.
    static const std::vector<BUSTERM_SIG_DEF> rows = buildTable();
    return rows;
}

const BUSTERM_SIG_DEF *findSigDef(bool byType, E_BUSTERM_TYPE bttype, const char *btcname,
                                  const char *func, E_EPICS_RTYPE rtype)
{
    if (!func)
        return nullptr;
    for (const BUSTERM_SIG_DEF &row : table()) {
        // In type mode rows match by enum; in name mode they match by terminal string, and a null
        // name matches nothing.
        if (byType ? row.busterm_type != bttype : (!btcname || strcmp(row.busterm_string, btcname)))
            continue;
        if (strcmp(row.function, func) != 0)
            continue;
        // EPICS_RTYPE_NONE on either side acts as a wildcard; otherwise the record types must
        // agree.
        if (row.epics_rtype == EPICS_RTYPE_NONE || rtype == EPICS_RTYPE_NONE || row.epics_rtype == rtype)
            return &row;
    }
    return nullptr;
}

// The installed terminal at the device data's slot, which holds that terminal's offsets into the
// coupler images.
const INSTALLED_BUSTERM &slotOf(const Bx9000_DEVDATA *d) { return d->pcoupler->installedBusTerm[d->slot]; }

epicsUInt16 bitOf(const epicsUInt16 *image, epicsUInt32 b)
{
    // Bits count from the least significant bit of each word: bit 37 is bit 5 of word 2.
    return static_cast<epicsUInt16>((image[b / 16] >> (b % 16)) & 1u);
}

} // namespace

extern "C" {

// Exposes the built table to C callers as a plain array. Because it is initialised from table(),
// the table is built during static initialisation.
const BUSTERM_SIG_PREDEF *const busterm_sig_predef = table().data();

const BUSTERM_SIG_DEF *Bx9000_Get_SigDef_By_Ename(E_BUSTERM_TYPE bttype, char *func,
                                                  E_EPICS_RTYPE epics_rtype)
{
    return findSigDef(true, bttype, nullptr, func, epics_rtype);
}

const BUSTERM_SIG_DEF *Bx9000_Get_SigDef_By_Cname(char *btcname, char *func, E_EPICS_RTYPE epics_rtype)
{
    // In name mode the type argument takes no part in the match.
    return findSigDef(false, BT_TYPE_BK9000, btcname, func, epics_rtype);
}

int Bx9000_Signal_Init(dbCommon *precord, E_EPICS_RTYPE epics_rtype, char *ioString,
                       E_BUSTERM_TYPE bttype, Bx9000_FPTR process_fptr, void *pextra_arg)
{
    if (!precord) {
        errlogPrintf("Bx9000_Signal_Init Error: No legal record pointer!\n");
        return -1;
    }
    if (!ioString) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Invalid ioString pointer!\n", precord->name);
        return -1;
    }
    char cplrname[BX9000_NAME_LEN] = "", func[BX9000_NAME_LEN] = "";
    int slot = 0;
    if (Bx9000_Parse_Address(ioString, cplrname, &slot, func) != 0) {
        errlogPrintf("Bx9000_Signal_Init %s Error: INP/OUT string %s format is illegal!\n",
                     precord->name, ioString);
        return -1;
    }
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name(cplrname);
    if (!c) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Can't find coupler %s!\n", precord->name, cplrname);
        return -1;
    }
    // The coupler's own records must use slot 0, and terminal records must use slots 1 to
    // BX9000_MAX_SLOTS; installedBusTerm is indexed only after this check.
    if (bttype == BT_TYPE_BK9000) {
        if (slot != 0) {
            errlogPrintf("Bx9000_Signal_Init %s Error: Coupler %s must be in slot 0!\n", precord->name,
                         cplrname);
            return -1;
        }
    } else if (slot < 1 || slot > BX9000_MAX_SLOTS) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Slot %d is invalid. Terminal slots must be <1-%d>!\n",
                     precord->name, slot, BX9000_MAX_SLOTS);
        return -1;
    }
    const BUSTERM_IMG_DEF *installed = c->installedBusTerm[slot].pbusterm_img_def;
    // The record's terminal type must equal the type configured in that slot; otherwise the lookup
    // below could pick another terminal's definition.
    if (!installed || installed->busterm_type != bttype) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Coupler %s slot %d is not KL_%d!\n", precord->name,
                     cplrname, slot, static_cast<int>(bttype));
        return -1;
    }
    // The lookup also checks the record type, unless either side is EPICS_RTYPE_NONE.
    const BUSTERM_SIG_DEF *def = Bx9000_Get_SigDef_By_Ename(bttype, func, epics_rtype);
    if (!def) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Terminal type %d does not support %s!\n",
                     precord->name, static_cast<int>(bttype), func);
        return -1;
    }
    if (!process_fptr) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Invalid process function ptr!\n", precord->name);
        return -1;
    }
    // One zeroed block holds the list node, the signal and its device data, linked node to signal
    // to device data. calloc leaves value, op_done and err_code at zero.
    Bx9000_DEVSUPDATA *d = static_cast<Bx9000_DEVSUPDATA *>(calloc(1, sizeof(Bx9000_DEVSUPDATA)));
    if (!d) {
        errlogPrintf("Bx9000_Signal_Init %s Error: Failed to malloc %zu bytes!\n", precord->name,
                     sizeof(Bx9000_DEVSUPDATA));
        return -1;
    }
    d->sigptr.psignal = &d->signal;
    d->signal.process_fptr = process_fptr;
    d->signal.pdevdata = &d->devdata;
    d->signal.pextra_arg = pextra_arg;
    d->devdata.precord = precord;
    d->devdata.pcoupler = c;
    d->devdata.slot = static_cast<epicsUInt16>(slot);
    d->devdata.pbusterm_sig_def = def;
    // The signal list is changed only under the coupler mutex.
    epicsMutexLock(c->mutex_lock);
    ellAdd(&c->sigptr_list, &d->sigptr.node);
    epicsMutexUnlock(c->mutex_lock);
    // dpvt holds the signal, the same pointer that Bx9000_Send_Request later queues for this
    // record.
    precord->dpvt = &d->signal;
    return 0;
}

int Bx9000_Dft_ProcFunc(Bx9000_DEVDATA *pdevdata, void *pextra_arg)
{
    if (!pdevdata) {
        errlogPrintf("No pdevdata passed to default process function!\n");
        return -1;
    }
    Bx9000_COUPLER *c = pdevdata->pcoupler;
    // While the coupler is not ready this returns -1 without touching op_done or err_code.
    if (!c->couplerReady)
        return -1;
    const BUSTERM_SIG_DEF *def = pdevdata->pbusterm_sig_def;
    const INSTALLED_BUSTERM &t = slotOf(pdevdata);
    // Marks the request finished with BX9000_ERR_PROC_UNSUPPORTED; it is used for multi-word or
    // multi-bit definitions and for unknown operations.
    auto unsupported = [&] {
        pdevdata->op_done = 1;
        pdevdata->err_code = BX9000_ERR_PROC_UNSUPPORTED;
        return -1;
    };
    switch (def->busterm_optype) {
    case BT_OPTYPE_READ_INPUT_CIMG:
    case BT_OPTYPE_READ_OUTPUT_CIMG:
    case BT_OPTYPE_WRITE_OUTPUT_CIMG: {
        if (def->args.cimg_rw.nwords != 1)
            return unsupported();
        // Input reads index the input image from the terminal's input word offset; read-backs and
        // writes use its output word offset.
        const bool input = def->busterm_optype == BT_OPTYPE_READ_INPUT_CIMG;
        const epicsUInt32 w = (input ? t.complex_in_wordoffset : t.complex_out_wordoffset) +
                              def->args.cimg_rw.woffset;
        // A write only stores the value. op_done is left for runBatch, which sets it once the
        // exchange has carried the value out.
        if (def->busterm_optype == BT_OPTYPE_WRITE_OUTPUT_CIMG) {
            c->outputImage[w] = pdevdata->value;
            pdevdata->err_code = 0;
        } else {
            pdevdata->value = input ? c->inputImage[w] : c->outputImage[w];
            pdevdata->op_done = 1;
            pdevdata->err_code = 0;
        }
        return 0;
    }
    case BT_OPTYPE_READ_INPUT_DIMG:
    case BT_OPTYPE_READ_OUTPUT_DIMG:
        if (def->args.dimg_rw.nbits != 1)
            return unsupported();
        if (def->busterm_optype == BT_OPTYPE_READ_INPUT_DIMG)
            pdevdata->value = bitOf(c->inputImage, t.digital_in_bitoffset + def->args.dimg_rw.boffset);
        else
            pdevdata->value = bitOf(c->outputImage, t.digital_out_bitoffset + def->args.dimg_rw.boffset);
        pdevdata->op_done = 1;
        pdevdata->err_code = 0;
        return 0;
    case BT_OPTYPE_WRITE_OUTPUT_DIMG: {
        if (def->args.dimg_rw.nbits != 1)
            return unsupported();
        // One bit is set or cleared in place and the rest of the word is kept. Bit 21 is in word 1
        // with mask 0x20.
        const epicsUInt32 b = t.digital_out_bitoffset + def->args.dimg_rw.boffset;
        const epicsUInt16 mask = static_cast<epicsUInt16>(1u << (b % 16));
        // The read-modify-write holds the mutex that runBatch holds during the exchange, so it
        // does not interleave with the image copy.
        epicsMutexLock(c->mutex_lock);
        if (pdevdata->value)
            c->outputImage[b / 16] |= mask;
        else
            c->outputImage[b / 16] &= static_cast<epicsUInt16>(~mask);
        epicsMutexUnlock(c->mutex_lock);
        pdevdata->err_code = 0;
        return 0;
    }
    case BT_OPTYPE_READ_CPLR_MREG:
    case BT_OPTYPE_WRITE_CPLR_MREG:
    case BT_OPTYPE_READ_CPLR_REG:
    case BT_OPTYPE_WRITE_CPLR_REG:
    case BT_OPTYPE_CPLR_DIAG:
    case BT_OPTYPE_READ_TERM_REG:
    case BT_OPTYPE_WRITE_TERM_REG:
        return 0;
    default:
        return unsupported();
    }
}

int Bx9000_Dft_OutInit(Bx9000_SIGNAL *psignal)
{
    if (!psignal) {
        errlogPrintf("No psignal passed to default OutInit function!\n");
        return -1;
    }
    // Seeds an output record's value from the local output image, which Bx9000_Coupler_Init copied
    // from the coupler, so the record starts from the output actually present.
    Bx9000_DEVDATA *d = psignal->pdevdata;
    Bx9000_COUPLER *c = d->pcoupler;
    // While the coupler is not ready this returns -1 before anything is set.
    if (!c->couplerReady)
        return -1;
    const BUSTERM_SIG_DEF *def = d->pbusterm_sig_def;
    const INSTALLED_BUSTERM &t = slotOf(d);
    switch (def->busterm_optype) {
    case BT_OPTYPE_WRITE_OUTPUT_CIMG:
        if (def->args.cimg_rw.nwords != 1)
            break;
        d->value = c->outputImage[t.complex_out_wordoffset + def->args.cimg_rw.woffset];
        d->op_done = 1;
        d->err_code = 0;
        return 0;
    case BT_OPTYPE_WRITE_OUTPUT_DIMG:
        if (def->args.dimg_rw.nbits != 1)
            break;
        d->value = bitOf(c->outputImage, t.digital_out_bitoffset + def->args.dimg_rw.boffset);
        d->op_done = 1;
        d->err_code = 0;
        return 0;
    case BT_OPTYPE_WRITE_CPLR_MREG:
    case BT_OPTYPE_WRITE_CPLR_REG:
    case BT_OPTYPE_WRITE_TERM_REG:
        return 0;
    default:
        break;
    }
    // Other operations, and multi-word or multi-bit definitions, end here marked done with
    // BX9000_ERR_INIT_UNSUPPORTED.
    d->op_done = 1;
    d->err_code = BX9000_ERR_INIT_UNSUPPORTED;
    return -1;
}

} // extern "C"
