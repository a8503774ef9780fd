/* Texts of status values, looked up by value. */
#ifndef INC_errSymTbl_H
#define INC_errSymTbl_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct errSymbol {
    long errNum;
    const char *name;
} ERRSYMBOL;
typedef ERRSYMBOL *ERRSYMTAB;

/* Module 0: strerror() of the status; otherwise the registered text, or a text naming both
 * the module number and the code. Always terminates pBuf. */
void errSymLookup(long status, char *pBuf, unsigned bufLength);
/* Registers the text of a status value; safe to call from static initialisers.
 * Returns 0, or -1 (with a message) for a status without module or a missing text. */
int errSymbolAdd(long errNum, const char *name);
/* Prints every registered value. */
void errSymDump(void);
/* Prints the texts of codes begErrNum..endErrNum of module modnum. */
void errSymTest(unsigned short modnum, unsigned short begErrNum, unsigned short endErrNum);
void errSymTestPrint(long errNum);

#ifdef __cplusplus
}
#endif

#endif
