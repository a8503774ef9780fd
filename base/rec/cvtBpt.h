/* Breakpoint-table conversions between raw and engineering values.
 *
 * linr is a menuConvert index; the table is the breaktable named by that choice. With init
 * set (or nothing cached yet) the table is looked up again and cached in *ppbrk; *plbrk keeps
 * the interval last used so the next search starts there. A value outside the table is
 * extrapolated along the nearest end interval and the call returns 1. Without such a table
 * (or for LINR choices that are not tables) it returns S_dbLib_badField and leaves *pval.
 * Tables whose values do not run one way (dbBptNotMonotonic) are searched in full; the
 * interval found first from the remembered one is used.
 */
#ifndef INC_cvtBpt_H
#define INC_cvtBpt_H

#ifdef __cplusplus
extern "C" {
#endif

long cvtRawToEngBpt(double *pval, short linr, short init, void **ppbrk, short *plbrk);
long cvtEngToRawBpt(double *pval, short linr, short init, void **ppbrk, short *plbrk);

#ifdef __cplusplus
}
#endif

#endif
