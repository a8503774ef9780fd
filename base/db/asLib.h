/* Access security. No rules file is part of this system: every client has read and write
 * access; fields a definition makes read-only stay read-only through dbPut. */
#ifndef INC_asLib_H
#define INC_asLib_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct asgMember *ASMEMBERPVT;
typedef struct asgClient *ASCLIENTPVT;
typedef enum { asNOACCESS, asREAD, asWRITE } asAccessRights;

/* Non-zero when rules are in force (never, here). */
extern int asActive;
extern int asCaDebug;

#define asCheckGet(asClientPvt) 1
#define asCheckPut(asClientPvt) 1

long asAddMember(ASMEMBERPVT *ppvt, const char *asgName);
long asRemoveMember(ASMEMBERPVT *ppvt);
long asChangeGroup(ASMEMBERPVT *ppvt, const char *newAsgName);
long asAddClient(ASCLIENTPVT *ppvt, ASMEMBERPVT memberPvt, int asl, const char *user,
                 const char *host);
long asRemoveClient(ASCLIENTPVT *ppvt);
long asChangeClient(ASCLIENTPVT pvt, int asl, const char *user, const char *host);
asAccessRights asGetAccess(ASCLIENTPVT pvt);
const char *asMemberGroup(ASMEMBERPVT pvt);

#ifdef __cplusplus
}
#endif

#endif
