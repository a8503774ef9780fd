/* Subscription event masks: which kinds of change a monitor is told about. */
#ifndef INC_caeventmask_H
#define INC_caeventmask_H

#ifndef DBE_VALUE
#define DBE_VALUE    (1 << 0)   /* value changed by more than the monitor deadband */
#define DBE_ARCHIVE  (1 << 1)   /* value changed by more than the archive deadband */
#define DBE_LOG      DBE_ARCHIVE
#define DBE_ALARM    (1 << 2)   /* alarm status or severity changed */
#define DBE_PROPERTY (1 << 3)   /* units, limits, precision or state strings changed */
#endif

#endif
