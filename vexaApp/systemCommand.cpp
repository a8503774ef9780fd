/* The application's `system` shell command: hands its one argument to the operating system's
 * command interpreter. Registered last, it replaces the shell's own command of that name. */
#include <cstdlib>

#include "epicsExport.h"
#include "iocsh.h"

namespace {

const iocshArg systemArg0 = {"system command (shell command)", iocshArgString};
const iocshArg *const systemArgs[] = {&systemArg0};
const iocshFuncDef systemFuncDef = {"system", 1, systemArgs};

void systemCallFunc(const iocshArgBuf *args)
{
    const char *command = args[0].sval;
    if (!command || !*command)
        return;
    /* The exit status is the command's business, not the shell's. */
    (void)std::system(command);
}

} // namespace

extern "C" int systemCommandRegister(void)
{
    iocshRegister(&systemFuncDef, systemCallFunc);
    return 0;
}

extern "C" {
epicsExportRegistrar(systemCommandRegister);
}
