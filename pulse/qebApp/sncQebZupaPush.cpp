// State program sncQebZupaPush: while the multiplexer is not in feedback mode, every change
// of one of its four static setpoints goes out at once on the fast link as a one-double blob
// under the identifier of "<stem>:GETZUPA_<slot>".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cantProceed.h"
#include "drvQeb.h"
#include "epicsExport.h"
#include "epicsTime.h"
#include "qebSeq.h"
#include "seqCom.h"
#include "zupa.h"
#include "zupaUtil.h"

namespace {

// One slot's link to the fast link: its record name and identifier, a blob allocated once, and
// counts of puts that succeeded or failed.
struct usrData_ts {
    char zupaPVName[40];
    ZupaID zupaId;
    ZupaBlob *pBlob;
    int status;
    double pushVal;
    unsigned succCnt;
    unsigned failCnt;
};

struct sncQebZupaPushVars {
    epicsInt32 i;
    // Null for a slot that has no identifier; pushSlot then does nothing for it.
    usrData_ts *userData[4];
    const char *muxName;
    const char *zupaName;
    epicsInt32 feedback_mode;
    double static_data[4];
};

#define V (reinterpret_cast<sncQebZupaPushVars *>(p))

seqChan channels[] = {
    SEQ_CHAN(sncQebZupaPushVars, "{MUX_NAME}:FBCK", feedback_mode, "int", NOEVFLAG, 1),
    SEQ_CHAN(sncQebZupaPushVars, "{MUX_NAME}:SETDATA_0", static_data[0], "double", 1, 1),
    SEQ_CHAN(sncQebZupaPushVars, "{MUX_NAME}:SETDATA_1", static_data[1], "double", 2, 1),
    SEQ_CHAN(sncQebZupaPushVars, "{MUX_NAME}:SETDATA_2", static_data[2], "double", 3, 1),
    SEQ_CHAN(sncQebZupaPushVars, "{MUX_NAME}:SETDATA_3", static_data[3], "double", 4, 1),
};

enum { ST_init, ST_deactivate, ST_activate };

// Returns -1 for a slot without data. Otherwise it returns zupaPutBlob's status, which also goes
// into status and the success or failure counter.
int pushSlot(usrData_ts *pUsr, double value)
{
    if (!pUsr)
        return -1;
    // The blob's data reference points at this field, so the value is kept in pUsr rather than on
    // the stack.
    pUsr->pushVal = value;
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    ZupaBlob *b = pUsr->pBlob;
    b->hdr.vers = ZUPA_VERSION;
    b->hdr.tsHi = now.secPastEpoch;
    b->hdr.tsLo = now.nsec;
    b->hdr.type = ZUPA_TYPE_DBL;
    b->hdr.stat = 0;
    b->hdr.res3 = 0;
    b->hdr.nelm = 1;
    b->hdr.idnt = pUsr->zupaId;
    b->dref.p_dbl = &pUsr->pushVal;
    pUsr->status = zupaPutBlob(b);
    if (pUsr->status == 0)
        pUsr->succCnt++;
    else
        pUsr->failCnt++;
    return pUsr->status;
}

void enterInit(SS_ID ss, USER_VAR *p)
{
    // ZUPA_NAME, when given, replaces MUX_NAME as the stem. With neither macro set, every slot
    // stays null.
    V->muxName = seq_macValueGet(ss, "MUX_NAME");
    V->zupaName = seq_macValueGet(ss, "ZUPA_NAME");
    const char *stem = V->zupaName ? V->zupaName : V->muxName;
    for (V->i = 0; V->i < 4; V->i++) {
        V->userData[V->i] = nullptr;
        if (!stem)
            continue;
        char name[sizeof(usrData_ts::zupaPVName)];
        // A stem too long for the record's name has no identifier.
        if (makeZupaPVNamewithSlotNumber(stem, name, sizeof name, V->i) < 0)
            continue;
        ZupaID id = zupaZELKPV2ZupaID(name);
        if (id == ZUPA_ID_NONE)
            continue;
        // Allocated once per instance: no transition leads back to init, so this entry function
        // runs only at start.
        auto *pUsr = static_cast<usrData_ts *>(callocMustSucceed(1, sizeof(usrData_ts), "sncQebZupaPush"));
        pUsr->pBlob = static_cast<ZupaBlob *>(callocMustSucceed(1, sizeof(ZupaBlob), "sncQebZupaPush"));
        memcpy(pUsr->zupaPVName, name, sizeof name);
        pUsr->zupaId = id;
        V->userData[V->i] = pUsr;
    }
}

// Prints the slots that got an identifier, once, on leaving init.
void exitInit(SS_ID, USER_VAR *p)
{
    const char *stem = V->zupaName ? V->zupaName : V->muxName;
    for (int k = 0; k < 4; ++k) {
        usrData_ts *pUsr = V->userData[k];
        if (pUsr)
            printf("\tsncQebZupaPush: mux (%s), zupaPV (%s), zupaID (0x%8x), pUsr (%8p), pBlob (%8p)\n",
                   stem, pUsr->zupaPVName, static_cast<unsigned>(pUsr->zupaId),
                   static_cast<void *>(pUsr), static_cast<void *>(pUsr->pBlob));
    }
    fflush(stdout);
}

// Delay 0 is set to 1 second by the state's delay function, so the program stays in init that long
// before moving on.
const seqWhen initRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_delay(ss, 0); }, nullptr, ST_deactivate},
};
// Waits until feedback is off. Setpoint flags set in the meantime stay set, so changes made during
// feedback are sent on entering activate.
const seqWhen deactivateRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V->feedback_mode == 0); }, nullptr, ST_activate},
};

template <int K> seqBool changed(SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, K + 1); }
template <int K> void send(SS_ID, USER_VAR *p) { pushSlot(V->userData[K], V->static_data[K]); }

// Rows are tried in order, so feedback switching on is checked before any send. Each changed slot
// is sent with its latest value.
const seqWhen activateRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V->feedback_mode != 0); }, nullptr, ST_deactivate},
    {changed<0>, send<0>, ST_activate},
    {changed<1>, send<1>, ST_activate},
    {changed<2>, send<2>, ST_activate},
    {changed<3>, send<3>, ST_activate},
};

seqState states[] = {
    {.stateName = "init",
     .delayFunc = [](SS_ID ss, USER_VAR *) { seq_delayInit(ss, 0, 1.0); },
     .entryFunc = enterInit,
     .exitFunc = exitInit,
     .pWhen = initRows,
     .numWhen = 1},
    {.stateName = "deactivate", .pWhen = deactivateRows, .numWhen = 1},
    {.stateName = "activate", .pWhen = activateRows, .numWhen = 5},
};
// One state set of three states. The program asks for 4 event flags, with SETDATA_k setting flag
// k+1.
seqSS stateSets[] = {{"zupaPush", states, 3, 1}};

sncQebZupaPushVars initialVars{};

seqProgram sncQebZupaPushProgram = qebSeq::program("sncQebZupaPush", channels, stateSets, 4, initialVars);

} // namespace

extern "C" {

void sncQebZupaPushRegistrar(void)
{
    qebSeq::registerProgram(sncQebZupaPushProgram);
}
epicsExportRegistrar(sncQebZupaPushRegistrar);
}
