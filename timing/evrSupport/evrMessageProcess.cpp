// Processing of a message slot's reader record, the one tie of the slots to the database.
#include "dbAccess.h"
#include "dbLock.h"
#include "evrMessage.h"
#include "evrMessagePvt.h"

extern "C" {

int evrMessageProcess(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX || !interruptAccept)
        return -1;
    struct dbCommon *record_ps = evrMessageReader(messageIdx);
    if (record_ps) {
        dbScanLock(record_ps);
        dbProcess(record_ps);
        dbScanUnlock(record_ps);
    }
    return 0;
}

} // extern "C"
