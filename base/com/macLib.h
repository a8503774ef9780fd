/* Macro substitution: $(NAME), ${NAME}, $(NAME=default), used by the database loaders and the
   shell. */
#ifndef INC_macLib_H
#define INC_macLib_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest name or value the fixed-size interfaces deal in (EPICS's MAC_SIZE). */
#define MAC_SIZE 256

typedef struct mac_handle MAC_HANDLE;

/* Create a handle. pairs is NULL or a list of name, value pointers ended by a NULL name;
   the pair "", "environ" copies the current environment into the handle.
   Returns 0, or -1 with *handle NULL. */
long macCreateHandle(MAC_HANDLE **handle, const char *pairs[]);

/* Non-zero: undefined references are not reported. They still make macExpandString and
   macGetValue return a negative value, so the caller can report them its own way. */
void macSuppressWarning(MAC_HANDLE *handle, int falseTrue);

/* Expand src into dest (capacity bytes, always terminated). Returns the number of characters
   written; negated when a reference was undefined or recursive (the text then holds
   $(NAME,undefined) or $(NAME,recursive) in its place). */
long macExpandString(MAC_HANDLE *handle, const char *src, char *dest, long capacity);

/* Define name in the current scope (the raw value is kept and expanded at use).
   A NULL value undefines every definition of name. Returns the value's length, <0 on error. */
long macPutValue(MAC_HANDLE *handle, const char *name, const char *value);

/* Copy the expanded value of name into value (capacity bytes, always terminated when
   capacity > 0). Returns the full expanded length; <0 when name is undefined or its expansion
   failed. value may be NULL to test only whether name is defined. */
long macGetValue(MAC_HANDLE *handle, const char *name, char *value, long capacity);

long macDeleteHandle(MAC_HANDLE *handle);

/* Open a new scope; definitions made in it vanish at the matching macPopScope. */
long macPushScope(MAC_HANDLE *handle);
long macPopScope(MAC_HANDLE *handle);

/* Print every definition, innermost scope first. */
long macReportMacros(MAC_HANDLE *handle);

/* Parse "A=1, B='x y', C" into *pairs: name, value, ..., NULL, NULL, allocated as one block the
   caller releases with free(). A name without '=' gets a NULL value (it undefines). Quotes and
   backslashes stay in the values; they are honoured when the value is expanded.
   Returns the number of definitions, -1 on a syntax error (with *pairs NULL). */
long macParseDefns(MAC_HANDLE *handle, const char *defns, char **pairs[]);

/* macPutValue every pair; returns the number installed. */
long macInstallMacros(MAC_HANDLE *handle, char *pairs[]);

/* Expand str against the environment. Returns a malloc'd string the caller frees, or NULL
   when a reference was undefined or recursive (reported with errlogPrintf). */
char *macEnvExpand(const char *str);

/* Expand str against macros (may be NULL) and then the environment, without warnings.
   Undefined references stay as $(NAME,undefined). Returns a malloc'd string the caller frees,
   or NULL when a reference was recursive. */
char *macDefExpand(const char *str, MAC_HANDLE *macros);

#ifdef __cplusplus
}
#endif

#endif
