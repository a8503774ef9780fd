/* The IOC shell: runs start-up scripts and interactive commands.
 *
 * Modules make commands known with iocshRegister and integer or double variables with
 * iocshRegisterVariable. A command's words are converted to the types its definition
 * names before the function is called.
 */
#ifndef INC_iocsh_H
#define INC_iocsh_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    iocshArgInt,
    iocshArgDouble,
    iocshArgString,
    iocshArgPdbbase,
    iocshArgArgv,
    iocshArgPersistentString
} iocshArgType;

typedef union iocshArgBuf {
    int ival;
    double dval;
    char *sval;      /* NULL when the word is missing; valid only during the call */
    void *vval;      /* iocshArgPdbbase: the database, or NULL when none is loaded */
    struct {
        int ac;
        char **av;   /* av[0] is the word before this argument; av[ac] is NULL */
    } aval;
} iocshArgBuf;

typedef struct iocshVarDef {
    const char *name;
    iocshArgType type; /* iocshArgInt or iocshArgDouble */
    void *pval;
} iocshVarDef;

typedef struct iocshArg {
    const char *name;
    iocshArgType type;
} iocshArg;

typedef struct iocshFuncDef {
    const char *name;
    int nargs;
    const iocshArg * const *arg;
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

/* A later registration of the same name replaces the earlier one. The definition is kept
 * by address and must outlive the registration. */
void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
/* Registers every entry of an array ended by an entry whose name is NULL. */
void iocshRegisterVariable(const iocshVarDef *piocshVarDef);
/* Forgets every registration; must not be called while a shell is running. */
void iocshFree(void);

/* The definition of the command of that name, or NULL when there is none. */
const iocshFuncDef *iocshFindCommand(const char *name);

/* Runs the script at pathname, or the interactive shell when pathname is NULL.
 * Returns 0, or -1 when the script cannot be opened. */
int iocsh(const char *pathname);
/* Runs one command line. */
int iocshCmd(const char *cmd);

/* The database handed to iocshArgPdbbase arguments. The database module points this at
 * its own pdbbase. */
struct dbBase;
extern struct dbBase **iocshPpdbbase;

/* Registers the common commands: those of the shell and the common library, then those that
 * modules above the shell added with iocshRegisterCommonHook. */
void iocshRegisterCommon(void);
/* Adds a function that iocshRegisterCommon calls (once per function, in the order added),
 * so that modules built on the shell (database, Channel Access) can join the common set.
 * Meant for static initialisers; a hook added after iocshRegisterCommon ran is called at once. */
void iocshRegisterCommonHook(void (*hook)(void));

/* Registrar: registers the shell command 'system' when the OS has a command interpreter. */
void iocshSystemCommand(void);

#ifdef __cplusplus
}
#endif

#endif
