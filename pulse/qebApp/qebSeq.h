// What the multiplexer's two state programs share: the shape of their program table and
// their registration.
#ifndef INC_qebSeq_H
#define INC_qebSeq_H

#include <cstddef>

#include "seqCom.h"

namespace qebSeq {

// Every channel connected before the state sets start, a variable block of its own per
// instance (copied from init), event flags cleared only by the conditions that test them; no
// parameters, entry or exit functions or queues.
template <class Vars, std::size_t NumChans, std::size_t NumSS>
seqProgram program(const char *name, seqChan (&chans)[NumChans], seqSS (&sets)[NumSS],
                   unsigned numEvFlags, Vars &init)
{
    return seqProgram{
        .magic = MAGIC,
        .progName = name,
        .pChan = chans,
        .numChans = unsigned(NumChans),
        .pSS = sets,
        .numSS = unsigned(NumSS),
        .varSize = unsigned(sizeof(Vars)),
        .pParams = nullptr,
        .numEvFlags = numEvFlags,
        .options = OPT_CONN | OPT_REENT | OPT_NEWEF,
        .entryFunc = nullptr,
        .exitFunc = nullptr,
        .numQueues = 0,
        .pVarInit = &init,
    };
}

inline void registerProgram(seqProgram &prog)
{
    seqRegisterSequencerCommands();
    seqRegisterSequencerProgram(&prog);
}

} // namespace qebSeq

#endif
