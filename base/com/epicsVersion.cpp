// The one release text of the build.
#include "epicsVersion.h"

extern "C" const char epicsReleaseVersion[] = "EPICS R3.14.12-vexa " __DATE__;
