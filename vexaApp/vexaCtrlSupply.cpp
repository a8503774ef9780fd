/* vexaCtrl: the states of standardize, degauss, turn on, turn off and polarity change.
 * Until they are written each refuses its request: the function ends as Done with
 * "<function> aborted; Not implemented". */
#include "vexaCtrl.h"

namespace {

#define V vexaCtrlV(p)

const seqWhen refuseRows[] = {
    {nullptr,
     [](SS_ID ss, USER_VAR *p) {
         V->ctrlstate = CS_DONE;
         vexaCtrlReport(ss, V, "%s aborted; Not implemented", vexaCtrlRunningName(V));
     },
     ST_vexaCtrl_done},
};

seqState refused(const char *name)
{
    return seqState{.stateName = name, .pWhen = refuseRows, .numWhen = 1};
}

} // namespace

extern "C" {

seqState vexaCtrl_stdz_state(void) { return refused("vexaCtrl_stdz"); }
seqState vexaCtrl_stdz_get_set_current_state(void) { return refused("vexaCtrl_stdz_get_set_current"); }
seqState vexaCtrl_degauss_state(void) { return refused("vexaCtrl_degauss"); }
seqState vexaCtrl_degauss_set_current_state(void) { return refused("vexaCtrl_degauss_set_current"); }
seqState vexaCtrl_degauss_trim_state(void) { return refused("vexaCtrl_degauss_trim"); }
seqState vexaCtrl_turn_on_state(void) { return refused("vexaCtrl_turn_on"); }
seqState vexaCtrl_turn_off_state(void) { return refused("vexaCtrl_turn_off"); }
seqState vexaCtrl_change_polarity_state(void) { return refused("vexaCtrl_change_polarity"); }

} // extern "C"
