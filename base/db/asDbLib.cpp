// Access security without a rules file: groups are remembered, access is always granted.
#include <cstdio>
#include <cstring>
#include <string>

#include "asDbLib.h"
#include "dbAccess.h"
#include "dbRuntimePvt.h"
#include "epicsExport.h"
#include "errlog.h"
#include "registryFunction.h"

struct asgMember {
    std::string group;
};

struct asgClient {
    asgMember *member;
    int asl;
};

namespace {
std::string gFilename;
std::string gSubstitutions;
} // namespace

extern "C" {

int asActive = 0;
/* Trace of access-security rights given to Channel Access clients; set from the shell. */
int asCaDebug = 0;
epicsExportAddress(int, asCaDebug);

long asAddMember(ASMEMBERPVT *ppvt, const char *asgName)
{
    // An existing member only changes group. A null or empty group name becomes "DEFAULT", here
    // and in asChangeGroup, so every member always has a group name.
    if (*ppvt)
        return asChangeGroup(ppvt, asgName);
    *ppvt = new asgMember{asgName && *asgName ? asgName : "DEFAULT"};
    return 0;
}

long asRemoveMember(ASMEMBERPVT *ppvt)
{
    delete *ppvt;
    *ppvt = nullptr;
    return 0;
}

long asChangeGroup(ASMEMBERPVT *ppvt, const char *newAsgName)
{
    if (!*ppvt)
        return asAddMember(ppvt, newAsgName);
    (*ppvt)->group = newAsgName && *newAsgName ? newAsgName : "DEFAULT";
    return 0;
}

// Only the member and access level are kept; the user and host arguments are ignored, since
// asGetAccess grants write access to every client.
long asAddClient(ASCLIENTPVT *ppvt, ASMEMBERPVT memberPvt, int asl, const char *, const char *)
{
    *ppvt = new asgClient{memberPvt, asl};
    return 0;
}

long asRemoveClient(ASCLIENTPVT *ppvt)
{
    delete *ppvt;
    *ppvt = nullptr;
    return 0;
}

long asChangeClient(ASCLIENTPVT pvt, int asl, const char *, const char *)
{
    if (pvt)
        pvt->asl = asl;
    return 0;
}

asAccessRights asGetAccess(ASCLIENTPVT) { return asWRITE; }

const char *asMemberGroup(ASMEMBERPVT pvt) { return pvt ? pvt->group.c_str() : "DEFAULT"; }

int asSetFilename(const char *acf)
{
    // A null file name is stored as empty. Only a non-empty name prints the warning, so clearing
    // the name stays silent.
    gFilename = acf ? acf : "";
    if (!gFilename.empty())
        errlogPrintf("asSetFilename: access security rules are not supported; \"%s\" is "
                     "ignored and every access is granted\n", gFilename.c_str());
    return 0;
}

int asSetSubstitutions(const char *substitutions)
{
    gSubstitutions = substitutions ? substitutions : "";
    return 0;
}

int asInit(void)
{
    // Records that already have a member only change to their current ASG group, so calling asInit
    // again works as a reload.
    dbRtForEachRecord([](dbCommon *prec) { asAddMember(&prec->asp, prec->asg); });
    return 0;
}

int asShutdown(void)
{
    dbRtForEachRecord([](dbCommon *prec) { asRemoveMember(&prec->asp); });
    return 0;
}

void *asDbGetMemberPvt(dbAddr *paddr) { return paddr->precord->asp; }

// Without a field descriptor the level is 0.
int asDbGetAsl(dbAddr *paddr) { return paddr->pfldDes ? paddr->pfldDes->as_level : 0; }

int asdbdump(void)
{
    printf("Access security: no rules loaded, every access granted\n");
    return 0;
}

static long asSubInit(void *, void *) { return 0; }

// The record subroutine re-runs asInit, which re-reads every record's ASG field.
static long asSubProcess(void *)
{
    asInit();
    return 0;
}

void asSub(void)
{
    registryFunctionAdd("asSubInit", reinterpret_cast<REGISTRYFUNCTION>(asSubInit));
    registryFunctionAdd("asSubProcess", reinterpret_cast<REGISTRYFUNCTION>(asSubProcess));
}

} // extern "C"

epicsExportRegistrar(asSub);
