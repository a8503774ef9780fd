// Timing message slots and their counters.
//
// One writer per slot at interrupt level and one reader in the timing task share a slot
// without a lock: the writer never writes the buffer being read, and the fiducial start
// fixes the buffer the next read takes before the task reads.
#include "evrMessage.h"

#include <cstring>

#include "epicsStdio.h"
#include "errlog.h"
#include "evrCount.h"
#include "evrMessagePvt.h"
#include "evrTimeBase.h"

namespace {

// Name and exact byte count that a caller must pass to create or register the slot at the same
// position.
struct SlotName {
    const char *name;
    size_t size;
};

// Order matches the slot indices PNET 0, PATTERN 1, DATA 2, FIDUCIAL 3, because evrMessageIndex
// returns the table position as the slot index.
const SlotName slotNames[EVR_MESSAGE_MAX] = {
    {EVR_MESSAGE_PNET_NAME, EVR_MESSAGE_PNET_SIZE},
    {EVR_MESSAGE_PATTERN_NAME, EVR_MESSAGE_PATTERN_SIZE},
    {EVR_MESSAGE_DATA_NAME, EVR_MESSAGE_DATA_SIZE},
    {EVR_MESSAGE_FIDUCIAL_NAME, EVR_MESSAGE_FIDUCIAL_SIZE},
};

// Slots never created keep their zero fill (a reading index of 0 included).
evrMessage_ts evrMessage_as[EVR_MESSAGE_MAX];

// Intervals longer than this (12 s at 33 MHz) are start-up or stall artefacts.
constexpr epicsUInt32 maxIntervalTicks = 399999999;
// Starting value of every minimum, above any interval that maxIntervalTicks lets through, so the
// first recorded value replaces it.
constexpr epicsUInt32 extremeStart = 400000000;
// Last usable index of procTimeDelta_a: 719 for 720 entries.
constexpr epicsUInt32 lastDeltaIdx = MAX_DELTA_TIME - 1;

// Linear search by name. A matching name with the wrong size fails with a size message, and a null
// or unknown name fails with a name message; e.g. ("FIDUCIAL", 0) gives 3 and ("PNET", 52) gives
// -1.
int evrMessageIndex(const char *messageName_a, size_t messageSize)
{
    for (int idx = 0; idx < EVR_MESSAGE_MAX; ++idx) {
        if (messageName_a && std::strcmp(messageName_a, slotNames[idx].name) == 0) {
            if (messageSize != slotNames[idx].size) {
                errlogPrintf("evrMessageIndex - Invalid message size %d\n",
                             static_cast<int>(messageSize));
                return -1;
            }
            return idx;
        }
    }
    errlogPrintf("evrMessageIndex - Invalid message name %s\n",
                 messageName_a ? messageName_a : "(null)");
    return -1;
}

// Both tests run, so the first value after a reset (max 0, min 400000000) becomes both extremes.
void noteExtremes(epicsUInt32 value, epicsUInt32 &min, epicsUInt32 &max)
{
    if (value > max)
        max = value;
    if (value < min)
        min = value;
}

// Rounds half up: with 33 ticks per µs, 50 ticks give 1.52 + 0.5, truncated to 2.
epicsUInt32 ticksToUsec(epicsUInt32 ticks)
{
    return static_cast<epicsUInt32>(ticks / evrTicksPerUsec + 0.5);
}

// The event clock runs at 119 MHz.
epicsUInt32 eventClockToUsec(epicsUInt32 ticks)
{
    // For example, 238 ticks give 2.0 + 0.5, truncated to 2 µs.
    return static_cast<epicsUInt32>(ticks * (1.0 / 119.0) + 0.5);
}

} // namespace

extern "C" {

// Stays 1.0 until the first create, so any earlier conversion treats ticks as microseconds.
double evrTicksPerUsec = 1.0;
epicsUInt32 evrFiducialTime = 0;

// Reads the time-base rate even for a bad name. Clearing the slot also drops a registered reader,
// so create must come before register; readingIdx -1 marks no read in progress, and the counter
// reset sets the minimums and the reset time.
int evrMessageCreate(const char *messageName_a, size_t messageSize)
{
    int idx = evrMessageIndex(messageName_a, messageSize);
    evrTicksPerUsec = evrTimeBaseTicksPerUsec();
    if (idx < 0)
        return -1;
    std::memset(&evrMessage_as[idx], 0, sizeof(evrMessage_ts));
    evrMessage_as[idx].readingIdx = -1;
    evrMessageCountReset(idx);
    return idx;
}

// One reader per slot: a second registration fails and keeps the first record.
int evrMessageRegister(const char *messageName_a, size_t messageSize, struct dbCommon *record_ps)
{
    int idx = evrMessageIndex(messageName_a, messageSize);
    if (idx < 0)
        return -1;
    if (evrMessage_as[idx].record_ps) {
        errlogPrintf("evrMessageRegister - Message %s already has a reader\n", messageName_a);
        return -1;
    }
    evrMessage_as[idx].record_ps = record_ps;
    return idx;
}

// Picks the write buffer: 0 if it holds no unread message, always 0 for PNET, else 1 if it is
// free. With both unread it takes the one not being read, or, when no read is running, the one the
// last fiducial did not fix; e.g. both unread, fiducialIdx 0, readingIdx -1 writes buffer 1.
int evrMessageWrite(unsigned int messageIdx, const evrMessage_tu *message_pu)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    int idx;
    if (!m.notRead_a[0])
        idx = 0;
    else if (messageIdx == EVR_MESSAGE_PNET)
        idx = 0;
    else if (!m.notRead_a[1])
        idx = 1;
    else if (m.readingIdx >= 0)
        idx = m.readingIdx == 0 ? 1 : 0;
    else
        idx = m.fiducialIdx == 0 ? 1 : 0;
    // A write that would land on the buffer being read is dropped and counted, yet still returns
    // 0; for PNET this happens whenever buffer 0 is being read.
    if (idx == m.readingIdx) {
        ++m.writeErrorCount;
        return 0;
    }
    // Copies all 52 bytes whatever the slot's size, so the source must be a whole evrMessage_tu.
    std::memcpy(&m.message_au[idx], message_pu, EVR_MESSAGE_MAX_SIZE);
    // The next fiducial start fixes this buffer as the one the timing task reads.
    m.newestIdx = idx;
    // Replacing a message nobody read counts an overwrite; its unread flag is already set.
    if (m.notRead_a[idx])
        ++m.overwriteCount;
    else
        m.notRead_a[idx] = 1;
    return 0;
}

// Reads the buffer fixed by the last fiducial start, not the newest one; if that buffer holds no
// unread message, it counts a no-data error.
evrMessageReadStatus_te evrMessageRead(unsigned int messageIdx, evrMessage_tu *message_pu)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return evrMessageInpError;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    epicsUInt32 idx = m.fiducialIdx;
    if (!m.notRead_a[idx]) {
        ++m.noDataCount;
        return evrMessageDataNotAvail;
    }
    // Marks the buffer busy so that a write arriving during the copy goes to the other one.
    m.readingIdx = static_cast<epicsInt32>(idx);
    evrMessageReadStatus_te status = evrMessageOK;
    // Only PATTERN and PNET copy data, each just its own size; FIDUCIAL only consumes the flag,
    // and DATA reports an input error.
    switch (messageIdx) {
    case EVR_MESSAGE_PATTERN:
        std::memcpy(message_pu, &m.message_au[idx], EVR_MESSAGE_PATTERN_SIZE);
        break;
    case EVR_MESSAGE_PNET:
        std::memcpy(message_pu, &m.message_au[idx], EVR_MESSAGE_PNET_SIZE);
        break;
    case EVR_MESSAGE_FIDUCIAL:
        break;
    default:
        status = evrMessageInpError;
        break;
    }
    // The buffer counts as read whatever the status, DATA included.
    m.readingIdx = -1;
    m.notRead_a[idx] = 0;
    return status;
}

int evrMessageStart(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    epicsUInt32 now = evrTimeBaseLow();
    // Unsigned subtraction gives the right interval across a wrap of the time base; an interval
    // beyond maxIntervalTicks, such as the first one measured from 0 after create, is not
    // recorded.
    epicsUInt32 delta = now - m.procTimeStart;
    if (delta <= maxIntervalTicks)
        noteExtremes(delta, m.procTimeDeltaStartMin, m.procTimeDeltaStartMax);
    m.procTimeStart = now;
    m.procTimeEnd = 0;
    evrCountUp(&m.updateCount, &m.updateCountRollover);
    if (messageIdx == EVR_MESSAGE_FIDUCIAL) {
        evrFiducialTime = m.procTimeStart;
        // The message written last is the one this fiducial's pulse reads.
        evrMessage_ts &p = evrMessage_as[EVR_MESSAGE_PATTERN];
        // Example: newestIdx 1 fixes buffer 1 for the read and marks buffer 0 read unless a read
        // of 0 is in progress, so the older pattern is not read afterwards.
        p.fiducialIdx = p.newestIdx;
        epicsUInt32 other = p.newestIdx == 0 ? 1 : 0;
        if (p.readingIdx != static_cast<epicsInt32>(other))
            p.notRead_a[other] = 0;
    }
    return 0;
}

int evrMessageLap(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    // Only the fiducial slot measures the delay from its start to this lap; other valid slots
    // return 0 and record nothing.
    if (messageIdx != EVR_MESSAGE_FIDUCIAL)
        return 0;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    m.procTimeLap = evrTimeBaseLow();
    m.procTimeDelay = m.procTimeLap - m.procTimeStart;
    if (m.procTimeDelay <= maxIntervalTicks)
        noteExtremes(m.procTimeDelay, m.procTimeDelayMin, m.procTimeDelayMax);
    return 0;
}

int evrMessageEnd(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    m.procTimeEnd = evrTimeBaseLow();
    epicsUInt32 delta = m.procTimeEnd - m.procTimeStart;
    // Once full, the last entry takes every new time until the averages are read.
    if (m.procTimeDeltaCount > lastDeltaIdx)
        m.procTimeDeltaCount = lastDeltaIdx;
    m.procTimeDelta_a[m.procTimeDeltaCount] = delta;
    // The maximum takes every delta, with no maxIntervalTicks filter, and only a reset clears it.
    if (delta > m.procTimeDeltaMax)
        m.procTimeDeltaMax = delta;
    if (m.procTimeDeltaCount < lastDeltaIdx)
        ++m.procTimeDeltaCount;
    return 0;
}

int evrMessageQ(unsigned int messageIdx, int pend)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    // Only the fiducial slot records queue depths; the maximum holds until a reset.
    if (messageIdx != EVR_MESSAGE_FIDUCIAL)
        return 0;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    m.qPend = static_cast<epicsUInt32>(pend);
    if (m.qPend > m.qPendMax)
        m.qPendMax = m.qPend;
    return 0;
}

int evrMessageClockCounter(unsigned int messageIdx, epicsUInt32 evrClockCounter)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    // The stored value is the counter plus a fixed 33 ticks, and the extremes track that sum with
    // no interval filter.
    m.absoluteStartTime = evrClockCounter + 33;
    noteExtremes(m.absoluteStartTime, m.absoluteStartTimeMin, m.absoluteStartTimeMax);
    return 0;
}

int evrMessageCheckSumError(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    ++evrMessage_as[messageIdx].checkSumErrorCount;
    return 0;
}

int evrMessageNoDataError(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    ++evrMessage_as[messageIdx].noDataCount;
    return 0;
}

int evrMessageCounts(unsigned int messageIdx, epicsUInt32 *updateCount_p,
                     epicsUInt32 *updateCountRollover_p, epicsUInt32 *overwriteCount_p,
                     epicsUInt32 *noDataCount_p, epicsUInt32 *writeErrorCount_p,
                     epicsUInt32 *checkSumErrorCount_p, epicsUInt32 *procTimeStartMin_p,
                     epicsUInt32 *procTimeStartMax_p, epicsUInt32 *procTimeDeltaAvg_p,
                     epicsUInt32 *procTimeDeltaMax_p)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    *updateCount_p = m.updateCount;
    *updateCountRollover_p = m.updateCountRollover;
    *overwriteCount_p = m.overwriteCount;
    *noDataCount_p = m.noDataCount;
    *writeErrorCount_p = m.writeErrorCount;
    *checkSumErrorCount_p = m.checkSumErrorCount;
    *procTimeStartMin_p = ticksToUsec(m.procTimeDeltaStartMin);
    *procTimeStartMax_p = ticksToUsec(m.procTimeDeltaStartMax);
    *procTimeDeltaMax_p = ticksToUsec(m.procTimeDeltaMax);
    // The average covers the entries filled since the last call, summed in 32 bits and rounded;
    // e.g. 66 and 99 ticks at 33 ticks/µs give 165 / 2 / 33 = 2.5, reported as 3.
    epicsUInt32 count = m.procTimeDeltaCount;
    if (count > MAX_DELTA_TIME)
        count = MAX_DELTA_TIME;
    if (count == 0) {
        *procTimeDeltaAvg_p = 0;
    } else {
        epicsUInt32 sum = 0;
        for (epicsUInt32 i = 0; i < count; ++i)
            sum += m.procTimeDelta_a[i];
        *procTimeDeltaAvg_p = static_cast<epicsUInt32>(double(sum) / count / evrTicksPerUsec + 0.5);
    }
    // Reading the counts restarts the delta entries, so each average covers only the time since
    // the previous call.
    m.procTimeDeltaCount = 0;
    return 0;
}

int evrMessageCountsFiducial(unsigned int messageIdx, epicsUInt32 *procTimeDelay_p,
                             epicsUInt32 *procTimeDelayMin_p, epicsUInt32 *procTimeDelayMax_p)
{
    // Unlike the other calls, this one rejects every slot but FIDUCIAL with -1.
    if (messageIdx != EVR_MESSAGE_FIDUCIAL)
        return -1;
    const evrMessage_ts &m = evrMessage_as[messageIdx];
    *procTimeDelay_p = ticksToUsec(m.procTimeDelay);
    *procTimeDelayMin_p = ticksToUsec(m.procTimeDelayMin);
    *procTimeDelayMax_p = ticksToUsec(m.procTimeDelayMax);
    return 0;
}

int evrMessageCountsClockCounter(unsigned int messageIdx, epicsUInt32 *absoluteStartTime_p,
                                 epicsUInt32 *absoluteStartTimeMin_p,
                                 epicsUInt32 *absoluteStartTimeMax_p)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    const evrMessage_ts &m = evrMessage_as[messageIdx];
    *absoluteStartTime_p = eventClockToUsec(m.absoluteStartTime);
    *absoluteStartTimeMin_p = eventClockToUsec(m.absoluteStartTimeMin);
    *absoluteStartTimeMax_p = eventClockToUsec(m.absoluteStartTimeMax);
    return 0;
}

int evrMessageCountsQ(unsigned int messageIdx, epicsUInt32 *qPend_p, epicsUInt32 *qPendMax_p)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    *qPend_p = evrMessage_as[messageIdx].qPend;
    *qPendMax_p = evrMessage_as[messageIdx].qPendMax;
    return 0;
}

// Leaves the buffers, the buffer indices, the reader record and procTimeStart untouched; minimums
// restart at extremeStart so that any real value replaces them.
int evrMessageCountReset(unsigned int messageIdx)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    evrMessage_ts &m = evrMessage_as[messageIdx];
    m.updateCount = 0;
    m.updateCountRollover = 0;
    m.overwriteCount = 0;
    m.writeErrorCount = 0;
    m.noDataCount = 0;
    m.checkSumErrorCount = 0;
    m.procTimeDeltaStartMax = 0;
    m.procTimeDeltaStartMin = extremeStart;
    m.procTimeDeltaMax = 0;
    m.procTimeDeltaCount = 0;
    m.procTimeDelayMax = 0;
    m.procTimeDelayMin = extremeStart;
    m.absoluteStartTime = 0;
    m.absoluteStartTimeMax = 0;
    m.absoluteStartTimeMin = extremeStart;
    m.qPend = 0;
    m.qPendMax = 0;
    epicsTimeGetCurrent(&m.resetTime_s);
    return 0;
}

// Interest 0 or below prints nothing. 1 prints the counters, 2 adds the first 25 delta entries,
// and 3 or more adds all 720, listed by array position and in unrounded µs.
int evrMessageReport(unsigned int messageIdx, const char *messageName_a, int interest)
{
    if (messageIdx >= EVR_MESSAGE_MAX)
        return -1;
    if (interest <= 0)
        return 0;
    const evrMessage_ts &m = evrMessage_as[messageIdx];
    char timeText[40];
    epicsTimeToStrftime(timeText, sizeof timeText, "%a %b %d %Y %H:%M:%S.%f", &m.resetTime_s);
    epicsStdoutPrintf("%s counters reset at %s\n", messageName_a ? messageName_a : "", timeText);
    epicsStdoutPrintf("Number of attempted message writes/rollover: %lu/%lu\n",
                      static_cast<unsigned long>(m.updateCount),
                      static_cast<unsigned long>(m.updateCountRollover));
    epicsStdoutPrintf("Number of overwritten messages: %lu\n",
                      static_cast<unsigned long>(m.overwriteCount));
    epicsStdoutPrintf("Number of no data available errors: %lu\n",
                      static_cast<unsigned long>(m.noDataCount));
    epicsStdoutPrintf("Number of write errors: %lu\n",
                      static_cast<unsigned long>(m.writeErrorCount));
    epicsStdoutPrintf("Number of check sum errors: %lu\n",
                      static_cast<unsigned long>(m.checkSumErrorCount));
    epicsStdoutPrintf("Maximum proc time delta (us) = %lf\n",
                      m.procTimeDeltaMax / evrTicksPerUsec);
    epicsStdoutPrintf("Max/Min proc start time deltas (us) = %lf/%lf\n",
                      m.procTimeDeltaStartMax / evrTicksPerUsec,
                      m.procTimeDeltaStartMin / evrTicksPerUsec);
    if (interest > 1) {
        int shown = interest > 2 ? MAX_DELTA_TIME : 25;
        epicsStdoutPrintf("Last %d proc time deltas (us):\n", shown);
        for (int i = 0; i < shown; ++i)
            epicsStdoutPrintf("  %d: %lf\n", i, m.procTimeDelta_a[i] / evrTicksPerUsec);
    }
    return 0;
}

struct dbCommon *evrMessageReader(unsigned int messageIdx)
{
    // Null for an index out of range or for a slot with no registered reader.
    return messageIdx < EVR_MESSAGE_MAX ? evrMessage_as[messageIdx].record_ps : nullptr;
}

} // extern "C"
