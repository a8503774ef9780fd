// Shared pieces of the dependency layers.
#include "depsLayer.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "alarm.h"
#include "errlog.h"
#include "recGbl.h"

// A nonzero pact keeps the record from being processed. Both the new and the current status and
// severity are set, so the alarm shows at once.
extern "C" long depsLayerRefuseRecord(dbCommon *prec, const char *module, const char *dset)
{
    errlogPrintf("%s: record %s: device support %s has no driver in this build; "
                 "the record is not processed\n",
                 module, prec->name, dset);
    prec->pact = 1;
    prec->nsta = prec->stat = COMM_ALARM;
    prec->nsev = prec->sevr = INVALID_ALARM;
    return S_dev_noDevSup;
}

namespace {

// The Command owns the argument arrays that def points into. argps is filled only after args is
// complete, so no later push_back can move the elements it points at.
struct Command {
    iocshFuncDef def{};
    std::vector<iocshArg> args;
    std::vector<const iocshArg *> argps;
};

// One call function per command: the shell hands a command nothing that names it.
constexpr size_t kSlots = 48;
// gSlots[N] is the table entry that slotCall<N> prints, and gUsed counts the slots taken.
std::array<const depsLayerCommand *, kSlots> gSlots{};
size_t gUsed = 0;

template <size_t N>
void slotCall(const iocshArgBuf *)
{
    std::printf("%s: %s\n", gSlots[N]->name, gSlots[N]->lacks);
}

template <size_t... I>
constexpr std::array<iocshCallFunc, sizeof...(I)> slotCalls(std::index_sequence<I...>)
{
    return {&slotCall<I>...};
}

// This builds 48 distinct call functions at compile time, one per slot.
constexpr auto gCalls = slotCalls(std::make_index_sequence<kSlots>{});

} // namespace

extern "C" void depsLayerRegisterCommands(const depsLayerCommand *table)
{
    for (const depsLayerCommand *c = table; c && c->name; ++c) {
        size_t slot = 0;
        // Registering a name again reuses its slot, so the shell's function for that name prints
        // the newest entry.
        while (slot < gUsed && std::strcmp(gSlots[slot]->name, c->name) != 0)
            ++slot;
        if (slot == gUsed) {
            if (gUsed == kSlots) {
                errlogPrintf("depsLayer: no room to register command %s\n", c->name);
                continue;
            }
            ++gUsed;
        }
        gSlots[slot] = c;
        // Each registration allocates a new Command that is never freed.
        auto *cmd = new Command; // lives as long as the shell's table
        // Unused entries of the fixed eight-entry args array are null and are skipped.
        for (const char *a : c->args)
            if (a)
                cmd->args.push_back({a, iocshArgString});
        for (auto &a : cmd->args)
            cmd->argps.push_back(&a);
        cmd->def.name = c->name;
        cmd->def.nargs = static_cast<int>(cmd->args.size());
        cmd->def.arg = cmd->argps.data();
        iocshRegister(&cmd->def, gCalls[slot]);
    }
}
