/* Inside the value restore: the line parser and the waits (tests shorten the waits). */
#ifndef INC_restorePvt_H
#define INC_restorePvt_H

#include "restore.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    restoreLineNone,         /* comment, empty, no channel */
    restoreLineValue,        /* a channel with its type and values */
    restoreLineNotConnected, /* "!" line */
    restoreLineArray,        /* "waveform" announcement; count elements follow */
    restoreLineRefused       /* a part does not fit its buffer; `why` says which */
} restoreLineKind;

typedef struct restoreLine {
    restoreLineKind kind;
    char chan[RESTORE_CHAN_SIZE];
    char type[RESTORE_TYPE_SIZE];
    char string[RESTORE_STRING_SIZE];
    char value[RESTORE_VALUE_SIZE];
    long count;
    const char *why;
} restoreLine;

/* Parses one input line of the given format version. */
void restoreParseLine(const char *line, double version, restoreLine *out);

/* Reports a line longer than the line buffer that the reader (named by `reader`, reading
 * `source` or NULL) passes over whole; `line` holds its start and is cut for the message.
 * Counted as a channel not restored unless it is a comment. */
void restorePassOver(restoreOutDef *out, char *line, const char *reader, const char *source,
                     int len);

/* Seconds: one select wait for a reply (45), the pause between attempts (5) and the time a
 * server is given before a listing's connection is closed (5). */
extern double restoreSelectWait;
extern double restoreRetryDelay;
extern double restoreReportLinger;

#ifdef __cplusplus
}
#endif

#endif
