// StreamDevice as this build carries it: no protocol files, so records that name the
// stream device support stay out of processing with an INVALID alarm.
#include "depsLayer.h"
#include "drvSup.h"
#include "epicsExport.h"

namespace {

// This is the module name in every refusal message.
const char kModule[] = "stream";

// Report and init do nothing and report success, so the stream driver table exists for databases
// that name it.
long streamReport(int) { return 0; }
long streamInit() { return 0; }

const depsLayerCommand streamCommands[] = {
    {"streamReload", {"recordname"}, "this build has no protocol files; nothing reloaded"},
    {"streamSetLogfile", {"filename"}, "this build has no protocol files; no log kept"},
    {nullptr, {}, nullptr}};

} // namespace

extern "C" {
// Exported so that scripts can set it; nothing shown reads it.
int streamDebug = 0;
epicsExportAddress(int, streamDebug);

// Two entries: report, then init.
drvet stream = {2, reinterpret_cast<DRVSUPFUN>(streamReport),
                reinterpret_cast<DRVSUPFUN>(streamInit)};
epicsExportAddress(drvet, stream);

void streamRegistrar(void) { depsLayerRegisterCommands(streamCommands); }
epicsExportRegistrar(streamRegistrar);
}

// Each expands to a dset named as databases name it. Its init_record refuses the record, and its
// read/write returns 2.
DEPS_LAYER_DSET(kModule, devaaiStream)
DEPS_LAYER_DSET(kModule, devaaoStream)
DEPS_LAYER_DSET(kModule, devaiStream)
DEPS_LAYER_DSET(kModule, devaoStream)
DEPS_LAYER_DSET(kModule, devbiStream)
DEPS_LAYER_DSET(kModule, devboStream)
DEPS_LAYER_DSET(kModule, devcalcoutStream)
DEPS_LAYER_DSET(kModule, devlonginStream)
DEPS_LAYER_DSET(kModule, devlongoutStream)
DEPS_LAYER_DSET(kModule, devmbbiStream)
DEPS_LAYER_DSET(kModule, devmbbiDirectStream)
DEPS_LAYER_DSET(kModule, devmbboStream)
DEPS_LAYER_DSET(kModule, devmbboDirectStream)
DEPS_LAYER_DSET(kModule, devstringinStream)
DEPS_LAYER_DSET(kModule, devstringoutStream)
DEPS_LAYER_DSET(kModule, devwaveformStream)
