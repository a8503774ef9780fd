// stringout "stdio": each write prints VAL as a line on the stream OUT names: "@stdout",
// "@stderr" or "@errlog".
#include <cstdio>
#include <cstring>

#include "arrayRecUtil.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "stringoutRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

// Chooses an output routine for each record from the name in the INST_IO OUT parameter.
// init_record matches the name exactly, case included, against outStreams and stores the entry in
// DPVT. write_stringout then prints VAL through that entry as one line. A non-INST_IO OUT or an
// unknown name fails init and leaves DPVT null, after which writes print nothing and still return
// 0.
void toStream(FILE *stream, const char *text)
{
    std::fprintf(stream, "%s\n", text);
    // Flushing after each line makes the text appear at once, even when the stream is buffered.
    std::fflush(stream);
}

void toStdout(const char *text) { toStream(epicsGetStdout(), text); }
void toStderr(const char *text) { toStream(epicsGetStderr(), text); }
void toErrlog(const char *text) { errlogPrintf("%s\n", text); }

struct OutStream {
    const char *name;
    void (*print)(const char *text);
};

const OutStream outStreams[] = {
    {"stdout", toStdout},
    {"stderr", toStderr},
    {"errlog", toErrlog},
};

long init_record(stringoutRecord *prec)
{
    prec->dpvt = nullptr;
    if (prec->out.type != INST_IO) {
        recGblRecordError(S_dev_badOutType, prec, "devSoStdio (init_record) Illegal OUT field");
        return S_dev_badOutType;
    }
    // A null parameter becomes an empty name, which no entry matches.
    const char *name = prec->out.value.instio.string ? prec->out.value.instio.string : "";
    for (const OutStream &s : outStreams) {
        if (std::strcmp(name, s.name) == 0) {
            prec->dpvt = const_cast<OutStream *>(&s);
            return 0;
        }
    }
    // An unknown name is logged with the record name and the accepted names, not through
    // recGblRecordError.
    errlogPrintf("devSoStdio: %s: unknown stream \"%s\" in OUT (stdout, stderr or errlog)\n",
                 prec->name, name);
    return S_dev_badOutType;
}

long write_stringout(stringoutRecord *prec)
{
    auto *stream = static_cast<const OutStream *>(prec->dpvt);
    if (stream)
        stream->print(prec->val);
    return 0;
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_stringout;
} devSoStdio = {5, nullptr, nullptr, dsetEntry(init_record), nullptr,
                dsetEntry(write_stringout)};
epicsExportAddress(dset, devSoStdio);

} // extern "C"
