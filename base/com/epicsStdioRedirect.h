/* Sends printf, puts and putchar to the calling thread's standard output (epicsStdio.h). */
#ifndef INC_epicsStdioRedirect_H
#define INC_epicsStdioRedirect_H

#include "epicsStdio.h"

#undef stdin
#define stdin epicsGetStdin()
#undef stdout
#define stdout epicsGetStdout()
#undef stderr
#define stderr epicsGetStderr()

#undef printf
#define printf epicsStdoutPrintf
#undef puts
#define puts epicsStdoutPuts
#undef putchar
#define putchar epicsStdoutPutchar

#endif
