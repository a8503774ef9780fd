// The timing subroutines' field mappings, each routine called as its record calls it: the
// per-event-code tables of the aSub routines (and their refusal of a table typed otherwise),
// the pattern state and time diagnostics, the pattern simulator and its test routine.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "aSubRecord.h"
#include "alarm.h"
#include "drvEvr.h"
#include "evrTestSupport.h"
#include "longSubRecord.h"
#include "menuFtype.h"
#include "registryFunction.h"
#include "subsTestIoc.h"
#include "waveformRecord.h"

extern "C" int evrTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

using subsTest::Ioc;

// An aSub of either routine; its table comes from INPC.
std::string eventCodeRecord(const char *name, const char *routine, const char *types,
                            const char *inpc, bool init = true)
{
    std::string r = std::string("record(aSub, \"") + name + "\") {\n  field(SNAM, \"" + routine +
                    "\")\n";
    if (init)
        r += std::string("  field(INAM, \"") + routine + "Init\")\n";
    if (*inpc)
        r += std::string("  field(INPC, \"") + inpc + " NPP\")\n";
    return r + types + "}\n";
}

const char *const kOffsetTypes = R"(  field(FTA, "LONG")
  field(FTB, "LONG")
  field(FTC, "LONG")
  field(NOC, "256")
  field(FTD, "LONG")
  field(FTVA, "LONG")
)";
const char *const kDescTypes = R"(  field(FTA, "LONG")
  field(FTB, "STRING")
  field(FTC, "STRING")
  field(NOC, "256")
  field(FTVA, "STRING")
)";

std::string records()
{
    std::string db = R"(
record(waveform, "codes") {
  field(FTVL, "LONG")
  field(NELM, "256")
}
record(waveform, "descs") {
  field(FTVL, "STRING")
  field(NELM, "256")
}
record(ai, "down") {
}
)";
    db += eventCodeRecord("offset", "aSubEvOffset", kOffsetTypes, "codes");
    db += eventCodeRecord("offsetDown", "aSubEvOffset", kOffsetTypes, "down");
    db += eventCodeRecord("offsetNoLink", "aSubEvOffset", kOffsetTypes, "");
    db += eventCodeRecord("desc", "aSubEvDesc", kDescTypes, "descs");
    db += eventCodeRecord("descDown", "aSubEvDesc", kDescTypes, "down");
    // Typed otherwise than the routines read them: one field's setting replaced.
    struct Retyped {
        const char *name, *routine, *from, *to, *inpc;
        bool init;
    };
    const Retyped retyped[] = {
        {"offsetChar", "aSubEvOffset", "FTC, \"LONG\"", "FTC, \"CHAR\"", "codes", true},
        {"offsetShort", "aSubEvOffset", "NOC, \"256\"", "NOC, \"100\"", "codes", true},
        {"offsetCode", "aSubEvOffset", "FTA, \"LONG\"", "FTA, \"DOUBLE\"", "codes", true},
        {"offsetOut", "aSubEvOffset", "FTVA, \"LONG\"", "FTVA, \"SHORT\"", "codes", true},
        {"descChar", "aSubEvDesc", "FTC, \"STRING\"", "FTC, \"CHAR\"", "codes", true},
        {"descShort", "aSubEvDesc", "NOC, \"256\"", "NOC, \"10\"", "descs", true},
        {"descFallback", "aSubEvDesc", "FTB, \"STRING\"", "FTB, \"LONG\"", "down", true},
        {"descOut", "aSubEvDesc", "FTVA, \"STRING\"", "FTVA, \"CHAR\"", "descs", true},
        {"descNoInit", "aSubEvDesc", "FTC, \"STRING\"", "FTC, \"CHAR\"", "codes", false},
    };
    for (const Retyped &r : retyped) {
        std::string types = std::strcmp(r.routine, "aSubEvOffset") == 0 ? kOffsetTypes : kDescTypes;
        types.replace(types.find(r.from), std::strlen(r.from), r.to);
        db += eventCodeRecord(r.name, r.routine, types.c_str(), r.inpc, r.init);
    }
    return db;
}

epicsInt32 &longArg(void *field) { return *static_cast<epicsInt32 *>(field); }

class EvrSubroutines : public ::testing::Test {
protected:
    void SetUp() override
    {
        evrtest::freshTiming();
        const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/timing/evrSupport:" VEXA_TEST_DIR;
        ioc_ = std::make_unique<Ioc>("evrTest.dbd", path, evrTest_registerRecordDeviceDriver,
                                     records());
        // The tables: code k has offset 1000 + k and the description "event k".
        auto *codes = Ioc::record<waveformRecord>("codes");
        auto *descs = Ioc::record<waveformRecord>("descs");
        for (int k = 0; k < 256; ++k) {
            static_cast<epicsInt32 *>(codes->bptr)[k] = 1000 + k;
            std::snprintf(static_cast<char *>(descs->bptr) + 40 * k, 40, "event %d", k);
        }
        codes->nord = descs->nord = 256;
        Ioc::process("codes");
        Ioc::process("descs");
        ASSERT_EQ(Ioc::getD("codes.SEVR"), NO_ALARM);
        ASSERT_EQ(Ioc::getD("down.SEVR"), INVALID_ALARM);
    }
    void TearDown() override { ioc_.reset(); }

    // A..D as the routine reads them (where typed so), VALA preset to a mark, then one
    // processing.
    static aSubRecord *runOffset(const char *name, epicsInt32 code, epicsInt32 enable)
    {
        auto *rec = Ioc::record<aSubRecord>(name);
        putLong(rec->a, rec->fta, code);
        putLong(rec->b, rec->ftb, enable);
        putLong(rec->d, rec->ftd, -7);
        putLong(rec->vala, rec->ftva, 12345);
        Ioc::process(name);
        return rec;
    }
    static aSubRecord *runDesc(const char *name, epicsInt32 code)
    {
        auto *rec = Ioc::record<aSubRecord>(name);
        putLong(rec->a, rec->fta, code);
        putString(rec->b, rec->ftb, "fallback");
        putString(rec->vala, rec->ftva, "mark");
        Ioc::process(name);
        return rec;
    }
    static void putLong(void *field, epicsEnum16 type, epicsInt32 v)
    {
        if (type == menuFtypeLONG)
            longArg(field) = v;
    }
    static void putString(void *field, epicsEnum16 type, const char *v)
    {
        if (type == menuFtypeSTRING)
            std::strcpy(static_cast<char *>(field), v);
    }

    std::unique_ptr<Ioc> ioc_;
};

TEST_F(EvrSubroutines, EventCodeOffsetsComeFromTheTableOnlyWhenAllIsWell)
{
    struct Case {
        const char *record;
        epicsInt32 code, enable, want;
    };
    // VALA = C[A] when INPC's source is not in alarm, B is non-zero and A is a code of the
    // table; D otherwise.
    const Case cases[] = {
        {"offset", 5, 1, 1005},    {"offset", 0, 1, 1000},     {"offset", 255, 1, 1255},
        {"offset", 5, 0, -7},      {"offset", 256, 1, -7},     {"offset", -1, 1, -7},
        {"offsetDown", 5, 1, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.record) + " code " + std::to_string(c.code));
        aSubRecord *rec = runOffset(c.record, c.code, c.enable);
        EXPECT_EQ(longArg(rec->vala), c.want);
    }
    // A source whose severity cannot be read: the message, and nothing written.
    ioc_->takeMessages();
    aSubRecord *rec = runOffset("offsetNoLink", 5, 1);
    EXPECT_EQ(longArg(rec->vala), 12345);
    EXPECT_NE(ioc_->takeMessages().find("offsetNoLink: CA connection serverity check error\n"),
              std::string::npos);
}

TEST_F(EvrSubroutines, EventCodeDescriptionsComeFromTheTableOrTheFallback)
{
    struct Case {
        const char *record;
        epicsInt32 code;
        const char *want;
    };
    // In alarm: B; otherwise entry A of the table, or "Unavailable" for a code outside it.
    const Case cases[] = {
        {"desc", 5, "event 5"},          {"desc", 255, "event 255"},
        {"desc", 300, "Unavailable"},    {"desc", 256, "Unavailable"},
        {"desc", -1, "Unavailable"},     {"descDown", 5, "fallback"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.record) + " code " + std::to_string(c.code));
        aSubRecord *rec = runDesc(c.record, c.code);
        EXPECT_STREQ(static_cast<char *>(rec->vala), c.want);
    }
}

// Also run under valgrind (evrRecordTest.valgrind): none of these reads outside an array.
TEST_F(EvrSubroutines, TablesTypedOtherwiseAreRefusedAndNeverReadPast)
{
    struct Case {
        const char *record;
        const char *message; // at initialisation, or at the first processing without INAM
    };
    const Case cases[] = {
        {"offsetChar", "aSubEvOffset (offsetChar): FTC is CHAR[256], needs LONG[256] or more; record refused\n"},
        {"offsetShort", "aSubEvOffset (offsetShort): FTC is LONG[100], needs LONG[256] or more; record refused\n"},
        {"offsetCode", "aSubEvOffset (offsetCode): FTA is DOUBLE[1], needs LONG[1] or more; record refused\n"},
        {"offsetOut", "aSubEvOffset (offsetOut): FTVA is SHORT[1], needs LONG[1] or more; record refused\n"},
        {"descChar", "aSubEvDesc (descChar): FTC is CHAR[256], needs STRING[256] or more; record refused\n"},
        {"descShort", "aSubEvDesc (descShort): FTC is STRING[10], needs STRING[256] or more; record refused\n"},
        {"descFallback", "aSubEvDesc (descFallback): FTB is LONG[1], needs STRING[1] or more; record refused\n"},
        {"descOut", "aSubEvDesc (descOut): FTVA is CHAR[1], needs STRING[1] or more; record refused\n"},
        {"descNoInit", "aSubEvDesc (descNoInit): FTC is CHAR[256], needs STRING[256] or more; record refused\n"},
    };
    std::string messages = ioc_->takeMessages(); // those of initialisation
    // Codes at the array's end and far beyond it, as a wrongly typed table would take them.
    for (epicsInt32 code : {7, 64, 255}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.record) + " code " + std::to_string(code));
            const bool offset = std::strncmp(c.record, "offset", 6) == 0;
            aSubRecord *rec = offset ? runOffset(c.record, code, 1) : runDesc(c.record, code);
            if (rec->ftva == menuFtypeLONG) {
                EXPECT_EQ(longArg(rec->vala), 12345);
            } else if (rec->ftva == menuFtypeSTRING) {
                EXPECT_STREQ(static_cast<char *>(rec->vala), "mark");
            }
            EXPECT_EQ(rec->stat, SOFT_ALARM);
            EXPECT_EQ(rec->sevr, INVALID_ALARM);
        }
        messages += ioc_->takeMessages();
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        const size_t at = messages.find(c.message);
        ASSERT_NE(at, std::string::npos) << messages;
        EXPECT_EQ(messages.find(c.message, at + 1), std::string::npos) << messages; // once
    }
}

} // namespace
