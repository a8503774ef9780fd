// Magnet subroutines: current and field conversions by polynomial, degauss and standardize
// lists, tolerance and limit bands, the legacy status words and the supply checks.
#include "vexaSub.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "alarm.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "dbDefs.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

#include "genSubRecord.h"
#include "sSubRecord.h"
#include "subRecord.h"
#include "waveformRecord.h"

#include "vexaSubArgs.h"

using namespace vexaSubArgs;

#ifndef S_dev_badInit
// Defined here only when the devLib headers lack it; vexaCalbLimitsInit reports with it.
#define S_dev_badInit (M_devLib | 27) /* Device failed during initialization */
#endif

extern "C" {
// Verbosity: polynomial errors print above 3 and status-word traces above 4, so the default of 4
// shows the first and hides the second.
int vexaSubFlag = 4;
}

namespace {

// Runs once at static initialisation so the error log can show text for S_dev_badInit.
[[maybe_unused]] const bool statusTextsAdded = [] {
    errSymbolAdd(S_dev_badInit, "Device failed during initialization");
    return true;
}();

// Twelve: the fields A..L that a coefficient record holds.
constexpr int MAX_COEF = 12;

// The twelve doubles A..L of the record a database link points to, or NULL when that record
// has no such contiguous run.
double *linkedCoefficients(DBLINK *plink)
{
    // Resolves only database links. The fields .A and .L are then looked up by name, and the run
    // is accepted only when both are doubles and L sits exactly eleven doubles after A, so A..L
    // can be indexed as one array.
    dbAddr *paddr = dbGetPdbAddrFromLink(plink);
    if (!paddr)
        return nullptr;
    std::string name = paddr->precord->name;
    dbAddr first, last;
    if (dbNameToAddr((name + ".A").c_str(), &first) || dbNameToAddr((name + ".L").c_str(), &last))
        return nullptr;
    auto *pa = static_cast<double *>(first.pfield);
    if (first.field_type != DBF_DOUBLE || last.field_type != DBF_DOUBLE ||
        static_cast<double *>(last.pfield) != pa + (MAX_COEF - 1))
        return nullptr;
    return pa;
}

// The waveform record behind a database link to its VAL, when that holds doubles.
waveformRecord *linkedWaveform(DBLINK *plink, dbAddr **ppaddr)
{
    dbAddr *paddr = dbGetPdbAddrFromLink(plink);
    if (!paddr || paddr->field_type != DBF_DOUBLE)
        return nullptr;
    dbCommon *prec = paddr->precord;
    // The field must be the waveform's own data buffer (bptr), which rules out links to other
    // waveform fields; *ppaddr is written only on success.
    if (!prec->rdes || std::strcmp(prec->rdes->name, "waveform") != 0 ||
        paddr->pfield != reinterpret_cast<waveformRecord *>(prec)->bptr)
        return nullptr;
    *ppaddr = paddr;
    return reinterpret_cast<waveformRecord *>(prec);
}

// ------------------------------------------------------------------------------------------
// Degauss tables: 0, an alternating series decaying by -0.88 from the amplitude, 0.

template <size_t N>
std::array<double, N> degaussTable(double amplitude)
{
    std::array<double, N> t{};
    // The first and last entries stay 0. Entry i is the amplitude times -0.88 to the power i-1,
    // rounded to four decimals, so an amplitude of 6 gives 0, 6, -5.28, 4.6464, ...
    for (size_t i = 1; i + 1 < N; ++i)
        t[i] = std::round(amplitude * std::pow(-0.88, static_cast<double>(i - 1)) * 1e4) / 1e4;
    return t;
}

// Built at static initialisation; vexaDegaussTable serves them as types 1, 2 and 4.
const std::array<double, 52> table1 = degaussTable<52>(6);
const std::array<double, 54> table2 = degaussTable<54>(9);
const std::array<double, 52> table3 = degaussTable<52>(12);

void clearData(genSubRecord *prec)
{
    // Zeroes all of VALA when it holds doubles; the callers hold the private mutex around it.
    if (double *pa = outDoubles(prec, A))
        std::fill(pa, pa + outCount(prec, A), 0.0);
}

} // namespace

extern "C" const double *vexaDegaussTable(int type, long *length)
{
    // Type 3 and any other value give null and a length of 0; the pointers refer to the static
    // tables and must not be written.
    switch (type) {
    case 1: *length = table1.size(); return table1.data();
    case 2: *length = table2.size(); return table2.data();
    case 4: *length = table3.size(); return table3.data();
    default: *length = 0; return nullptr;
    }
}

// ==========================================================================================
// Polynomials

extern "C" long vexaInit(subRecord *) { return 0; }

extern "C" long vexaInitPoly(subRecord *prec)
{
    // Cleared first so a failed init leaves no stale pointer; vexaDbPoly then reports an invalid
    // coefficient array.
    prec->dpvt = nullptr;
    if (prec->inpb.type != DB_LINK)
        return -1;
    prec->dpvt = linkedCoefficients(&prec->inpb);
    return prec->dpvt ? 0 : -1;
}

extern "C" long vexaNumPolyCoef(subRecord *prec)
{
    const double *c = &prec->a;
    // Walks A..L of the record as one array. VAL becomes the position of the last nonzero
    // coefficient, so A = 1, B = 0, C = 3 and the rest 0 give 3: inner zeros count, trailing zeros
    // do not.
    int n = 0;
    for (int i = 0; i < MAX_COEF; ++i)
        if (c[i] != 0.0)  // a NaN counts as set
            n = i + 1;
    prec->val = n;
    return 0;
}

extern "C" long vexaDbPoly(subRecord *prec)
{
    // B is the coefficient count. The linear case reads its constant from C and its slope from D
    // on this record, not from dpvt: K = C + VAL*D and L = D.
    if (prec->b == 2) {
        prec->l = prec->d;
        prec->k = prec->c + prec->val * prec->d;
        return 0;
    }
    const double *c = static_cast<const double *>(prec->dpvt);
    // Other counts need 2..12 terms and the array from vexaInitPoly; a NaN B fails the range test.
    if (!(prec->b >= 2 && prec->b <= MAX_COEF) || !c) {
        if (vexaSubFlag > 3)
            printf(c ? "vexaDbPoly for %s: Invalid poly coef.\n"
                     : "vexaDbPoly for %s: Invalid coef array.\n",
                   prec->name);
        if (vexaSubFlag > 3)
            printf("vexaDbPoly for %s: Invalid coef array; b: %f dpvt: %p\n", prec->name, prec->b,
                   prec->dpvt);
        return -1;
    }
    // A fractional B is truncated by the cast.
    const int n = static_cast<int>(prec->b);
    const double x = prec->val;
    double k = 0, l = 0;
    // Horner's rule carrying the derivative along: K ends as p(VAL) and L as p'(VAL). For
    // coefficients {1, 2, 3} at x = 2, (l, k) runs (0, 3), (3, 8), (14, 17), and p'(2) = 2 + 6*2 =
    // 14.
    for (int i = n - 1; i >= 0; --i) {
        l = l * x + k;
        k = k * x + c[i];
    }
    prec->k = k;
    prec->l = l;
    return 0;
}

extern "C" long vexaPoly(subRecord *prec)
{
    // H equal to 1 (taken as anything between 0.5 and 2) replaces VAL with G before the clamp.
    if (prec->h > 0.5 && prec->h < 2)
        prec->val = prec->g;
    // E is the upper and F the lower limit; because of the else, a VAL clamped to E is not tested
    // against F.
    if (prec->val > prec->e)
        prec->val = prec->e;
    else if (prec->val < prec->f)
        prec->val = prec->f;
    // K receives the polynomial value and L its slope at the clamped VAL.
    if (vexaDbPoly(prec)) {
        if (vexaSubFlag > 3)
            printf("vexaPoly returning -1 for %s:\n", prec->name);
        return -1;
    }
    return 0;
}

namespace {
constexpr double TINY_SLOPE = 1e-30;
// Slopes within ±1e-30 count as flat; a NaN is not near zero, since both comparisons fail.
bool nearZero(double v) { return v > -TINY_SLOPE && v < TINY_SLOPE; }
} // namespace

extern "C" long vexaReversePoly(subRecord *prec)
{
    if (std::isnan(prec->val))
        prec->val = 0;
    prec->h = prec->val;
    prec->j = 0;

    if (prec->b == 2) {
        // The line inverts at once, unless it is flat or gives no finite current.
        prec->i = 0;
        prec->l = prec->d;
        if (nearZero(prec->d) || std::isnan(prec->d)) {
            prec->j = 3;
            return -1;
        }
        // With C = 1, D = 2 and E = 7 the current is 3, stored in both A and VAL.
        double current = (prec->e - prec->c) / prec->d;
        if (!std::isfinite(current)) {
            prec->j = 2;
            recGblSetSevr(prec, CALC_ALARM, INVALID_ALARM);
            return -1;
        }
        prec->a = prec->val = current;
        return 0;
    }

    // Damped Newton steps: half the full step each time.
    double prevStep = prec->f, lastStep = prec->f + 1;
    prec->i = 0;
    // G bounds the passes. Each pass first re-evaluates p at VAL, so the test on the last step
    // comes after K and L describe the final VAL.
    while (prec->i <= prec->g && prec->j == 0) {
        if (vexaDbPoly(prec)) {
            prec->j = 4;
        } else if (nearZero(prec->l)) {
            prec->j = 3;
        } else if (lastStep <= prec->f) {
            break;
        } else {
            // Half the Newton step: for p(x) = x² with E = 4 from VAL = 1, K = 1 and L = 2 give d
            // = 0.75, so VAL moves to 1.75.
            double d = (prec->e - prec->k) * 0.5 / prec->l;
            prec->h = prec->val;
            prec->val += d;
            // A NaN step is undone so VAL keeps the last finite guess; J then ends the loop after
            // this pass.
            if (std::isnan(prec->val)) {
                prec->val = prec->h;
                prec->j = 2;
                recGblSetSevr(prec, CALC_ALARM, INVALID_ALARM);
            }
            prevStep = lastStep;
            lastStep = std::fabs(d);
        }
        prec->i += 1;
    }
    if (prec->j != 0)
        return -1;
    // The loop ran out rather than converging: steps still shrinking mark J = 1, growing ones J =
    // 2.
    if (prec->i > prec->g) {
        prec->j = prevStep >= lastStep ? 1 : 2;
        return -1;
    }
    return 0;
}

extern "C" long vexaExplodeInit(subRecord *prec)
{
    // A second init on the same record is refused.
    if (prec->dpvt)
        return -1;
    if (prec->inpa.type != DB_LINK) {
        recGblRecordError(S_dev_noDeviceFound, prec, "sub: init_record");
        return -1;
    }
    auto *pvt = static_cast<vexaWfCoef *>(std::calloc(1, sizeof(vexaWfCoef)));
    if (!pvt) {
        recGblRecordError(S_rec_outMem, prec, "sub: init_record");
        return -1;
    }
    prec->dpvt = pvt;
    pvt->pcoef = linkedCoefficients(&prec->inpa);
    // Init goes on without coefficients; vexaExplode then refuses every call.
    if (!pvt->pcoef)
        errlogPrintf("vexaExplodeInit: %s: INPA names no record with coefficients A..L\n",
                     prec->name);

    // A constant INPB leaves pdata null from calloc, so vexaExplode returns -1.
    if (prec->inpb.type == CONSTANT)
        return 0;
    dbAddr *paddr = nullptr;
    waveformRecord *pwf = prec->inpb.type == DB_LINK ? linkedWaveform(&prec->inpb, &paddr)
                                                       : nullptr;
    if (!pwf)
        return -1;
    pvt->pdata = static_cast<double *>(paddr->pfield);
    // Capacity and the NORD address come from the waveform, so vexaExplode can set its element
    // count directly.
    pvt->nelem = paddr->no_elements;
    pvt->pnord = &pwf->nord;
    return 0;
}

extern "C" long vexaExplode(subRecord *prec)
{
    auto *pvt = static_cast<vexaWfCoef *>(prec->dpvt);
    // A negative or NaN count A is rejected.
    if (!pvt || !pvt->pdata || !pvt->pcoef || !(prec->a >= 0))
        return -1;
    if (pvt->nelem != 0 && prec->a != 0) {
        // Copies the smallest of intPart(A), the waveform's capacity and twelve: A = 5 with room
        // for 10 copies five coefficients and sets NORD to 5. An A of 0 or a zero capacity prints
        // a note and leaves the waveform as it was.
        long n = std::min<long>({intPart(prec->a), pvt->nelem, MAX_COEF});
        std::copy(pvt->pcoef, pvt->pcoef + n, pvt->pdata);
        *pvt->pnord = static_cast<epicsUInt32>(n);
    } else {
        printf("Sub data: No coefficients\n");
    }
    return 0;
}

// ==========================================================================================
// Degauss and standardize lists

extern "C" long vexaDegaussInit(genSubRecord *prec)
{
    if (prec->dpvt)
        return -1;
    // OUTA must be a database link to a waveform's double buffer; its NELM bounds every list
    // written.
    if (prec->outa.type != DB_LINK) {
        recGblRecordError(S_dev_noDeviceFound, prec, "sub: init_record");
        return -1;
    }
    dbAddr *paddr = nullptr;
    waveformRecord *pwf = linkedWaveform(&prec->outa, &paddr);
    if (!pwf) {
        recGblRecordError(S_dev_badInpType, prec, "sub: init_record");
        return -1;
    }
    // The list is built in VALA, which must hold doubles.
    if (!outDoubles(prec, A)) {
        recGblRecordError(S_db_badField, prec, "sub: init_record");
        errlogPrintf("vexaDegaussInit: %s: VALA must be an array of DOUBLE\n", prec->name);
        return -1;
    }
    auto *pvt = static_cast<vexaDegauss_s *>(std::calloc(1, sizeof(vexaDegauss_s)));
    if (!pvt) {
        recGblRecordError(S_rec_outMem, prec, "sub: init_record");
        return -1;
    }
    // The points go to this record's VALA, but the element count is written to the linked
    // waveform's NORD.
    pvt->data_a = outDoubles(prec, A);
    pvt->nelem = pwf->nelm;
    pvt->pnord = &pwf->nord;
    // The mutex serialises the clearing and writing of VALA and NORD in vexaDegauss and vexaStdz,
    // which both use this private structure.
    pvt->mlock = epicsMutexMustCreate();
    prec->dpvt = pvt;
    setOut(prec, B, 0);
    return 0;
}

namespace {

class PvtLock {
public:
    // Locks for the enclosing scope; copying is deleted so each lock has exactly one unlock.
    explicit PvtLock(epicsMutexId id) : id_(id) { epicsMutexLock(id_); }
    ~PvtLock() { epicsMutexUnlock(id_); }
    PvtLock(const PvtLock &) = delete;
    PvtLock &operator=(const PvtLock &) = delete;

private:
    epicsMutexId id_;
};

long writeList(genSubRecord *prec, vexaDegauss_s *pvt, const double *points, long n)
{
    // The caller holds the mutex and has checked that n fits both VALA and the waveform.
    std::copy(points, points + n, pvt->data_a);
    *pvt->pnord = static_cast<epicsUInt32>(n);
    return n;
}

} // namespace

extern "C" long vexaDegauss(genSubRecord *prec)
{
    auto *pvt = static_cast<vexaDegauss_s *>(prec->dpvt);
    if (!pvt)
        return -1;
    {
        // Every call starts from an empty list with B = 0 and C = 0, so a refused or dropped
        // request never leaves old points behind.
        PvtLock lock(pvt->mlock);
        clearData(prec);
        setOut(prec, B, 0);
        setOut(prec, C, 0);
    }
    // Inputs: A and B are the low and high currents, D the cycles, E the table, F the supply type,
    // G debug. Outputs: VALA holds the points, B their count plus one or 0, and C is 0 ok, 1 too
    // long, 2 unknown supply, 3 unknown table. Supply type 1 gets no list.
    const long supply = intPart(in(prec, F));
    if (supply == 1)
        return 0;
    const double imin = in(prec, A), imax = in(prec, B);
    // A negative cycle count means no cycles.
    const long long cycles = std::max<long>(0, intPart(in(prec, D)));
    const long table = intPart(in(prec, E));
    const bool debug = intPart(in(prec, G)) != 0;
    const long room = std::min<long>(pvt->nelem, outCount(prec, A));

    if (table == 0) {
        std::vector<double> points;
        if (supply == 0) {
            points.push_back(0);
            // The c < room bound only caps the vector's growth; when it cuts the loop short, n
            // below exceeds room and the list is dropped.
            for (long long c = 0; c < cycles && c < room; ++c) {
                points.push_back(imax);
                points.push_back(imin);
            }
            points.push_back(0);
        } else if (supply == 2) {
            for (long long c = 0; c < cycles && c < room; ++c)
                points.insert(points.end(), {0, imax, 0, imin, 0});
        } else {
            PvtLock lock(pvt->mlock);
            clearData(prec);
            setOut(prec, B, 0);
            setOut(prec, C, 2);
            return 0;
        }
        // Supply 0 with 3 cycles gives 0, hi, lo, hi, lo, hi, lo, 0: 8 points and B = 9. Supply 2
        // gives five points a cycle, so 0 cycles give n = 0 and B = 0.
        const long long n = supply == 0 ? 2 * cycles + 2 : 5 * cycles;
        // A computed list that does not fit is dropped whole, with C = 1 and the cleared list left
        // in place.
        if (room < n) {
            if (debug)
                printf("%s DEGAUS setpts dropped, wf is too small (%ld) need %ld\n", prec->name,
                       pvt->nelem, static_cast<long>(n));
            setOut(prec, C, 1);
            return 0;
        }
        {
            PvtLock lock(pvt->mlock);
            writeList(prec, pvt, points.data(), static_cast<long>(n));
        }
        setOut(prec, B, n ? static_cast<double>(n + 1) : 0);
        if (debug) {
            printf("%s: degauss %ld cycles type %hd ps\n", prec->name, static_cast<long>(n),
                   static_cast<short>(supply));
            for (long i = 0; i < n; ++i)
                printf("\t%ld): %g\n", i, points[i]);
        }
        return 0;
    }

    long length = 0;
    const double *points = vexaDegaussTable(static_cast<int>(table), &length);
    if (!points) {
        PvtLock lock(pvt->mlock);
        clearData(prec);
        setOut(prec, B, 0);
        setOut(prec, C, 3);
        return 0;
    }
    if (debug)
        for (long i = 0; i < length; ++i)
            printf("\t(%ld): %g\n", i, points[i]);
    // Unlike the computed lists, a table that does not fit is written cut short, with C = 1 as a
    // warning.
    if (pvt->nelem < length) {
        if (debug)
            printf("%s DEGAUS setpts dropped, OUTA is too small (%ld) need %ld\n", prec->name,
                   pvt->nelem, length);
        setOut(prec, C, 1);
    }
    // Also bounded by VALA's own size, which the warning above does not test.
    long m = std::min<long>({length, pvt->nelem, static_cast<long>(outCount(prec, A))});
    {
        PvtLock lock(pvt->mlock);
        clearData(prec);
        writeList(prec, pvt, points, m);
    }
    // B is again the count plus one.
    setOut(prec, B, m + 1);
    return 0;
}

extern "C" long vexaStdz(genSubRecord *prec)
{
    // Zeroed first so every failure leaves B = 0.
    setOut(prec, B, 0);
    auto *pvt = static_cast<vexaDegauss_s *>(prec->dpvt);
    if (!pvt)
        return -1;
    const long long cycles = intPart(in(prec, D));
    // One A, B pair per cycle plus the final current C: 2 cycles give 5 points; zero or negative
    // cycles give 0.
    const long long n = cycles > 0 ? 2 * cycles + 1 : 0;
    const long order = intPart(in(prec, E));
    const long room = std::min<long>(pvt->nelem, outCount(prec, A));

    // Held to the end so the cleared list, the points and NORD change together.
    PvtLock lock(pvt->mlock);
    clearData(prec);
    if (n > room) {
        // A list cut short would not end on the final current: none is given instead.
        errlogPrintf("vexaStdz: %s: %lld points do not fit in %ld; no list\n", prec->name, n,
                     room);
        *pvt->pnord = 0;
        return -1;
    }
    const double a = in(prec, A), b = in(prec, B), c = in(prec, C);
    double *pa = pvt->data_a;
    long next = 0;
    // Order 0 gives A, B, A, B, ..., C and order 1 swaps A and B; any other order writes only C,
    // at the first slot.
    if (order == 0 || order == 1) {
        const double first = order == 0 ? a : b, second = order == 0 ? b : a;
        for (long long i = 0; i < cycles; ++i) {
            pa[next++] = first;
            pa[next++] = second;
        }
    }
    pa[next] = c;
    *pvt->pnord = static_cast<epicsUInt32>(n);
    // Unlike vexaDegauss, B here is the count itself, not the count plus one.
    setOut(prec, B, static_cast<double>(n));
    return 0;
}

// ==========================================================================================
// Tolerance and limit bands

extern "C" long vexaPhyDeltas(sSubRecord *prec)
{
    if (prec->b > 0 || prec->c > 0) {
        prec->i = std::max(std::fabs(prec->c * prec->a), prec->b);
        prec->k = prec->f > 0 ? prec->i * prec->f : 0;
    } else {
        prec->i = prec->k = 0;
    }
    // J and L follow the same rule with D, E and F.
    if (prec->d > 0 || prec->e > 0) {
        prec->j = std::max(std::fabs(prec->e * prec->a), prec->d);
        prec->l = prec->f > 0 ? prec->j * prec->f : 0;
    } else {
        prec->j = prec->l = 0;
    }
    // Q is a percentage: Q = 1 with A = 100 gives 1 before the comparison with P.
    if (prec->p > 0 || prec->q > 0)
        prec->n = std::max(std::fabs(prec->q / 100 * prec->a), prec->p);
    else
        prec->n = 0;
    // VAL is J divided by G when G exceeds 1; M flags A straying from H by more than I.
    prec->val = prec->g > 1 ? prec->j / prec->g : prec->j;
    prec->m = std::fabs(prec->a - prec->h) > prec->i ? 1 : 0;
    return 0;
}

extern "C" long vexaRawDeltas(sSubRecord *prec)
{
    // A negative C is lowered by one before the larger of it and B is taken: C = -3 gives -4.
    double v = prec->c < 0 ? prec->c - 1 : prec->c;
    prec->val = std::max(v, prec->b);
    // Each of I..L is the matching input D..G times H when that input is positive, else 0.
    prec->i = prec->d > 0 ? prec->d * prec->h : 0;
    prec->j = prec->e > 0 ? prec->e * prec->h : 0;
    prec->k = prec->f > 0 ? prec->f * prec->h : 0;
    prec->l = prec->g > 0 ? prec->g * prec->h : 0;
    return 0;
}

extern "C" long vexaLimits(subRecord *prec)
{
    prec->i = prec->b + 1;
    prec->j = prec->c - 1;
    prec->k = prec->b + 1;
    prec->l = prec->c - 1;
    // The bands around A replace the B + 1 and C - 1 defaults only when F < 0.01, G > 0.01 and
    // bits 6 and 7 of H are both clear, and each band only when its width is positive: A = 10 and
    // D = 0.5 give I = 10.5 and J = 9.5.
    if (prec->f < 0.01 && prec->g > 0.01 && (intPart(prec->h) & 0xC0) == 0) {
        if (prec->d > 0) {
            prec->i = prec->a + prec->d;
            prec->j = prec->a - prec->d;
        }
        if (prec->e > 0) {
            prec->k = prec->a + prec->e;
            prec->l = prec->a - prec->e;
        }
    }
    return 0;
}

extern "C" long vexaBCONLimits(genSubRecord *prec)
{
    // A + B goes to outputs A and C, A - B to outputs B and D.
    const double a = in(prec, A), b = in(prec, B);
    setOut(prec, A, a + b);
    setOut(prec, C, a + b);
    setOut(prec, B, a - b);
    setOut(prec, D, a - b);
    return 0;
}

// ==========================================================================================
// Legacy status words

namespace {
// bit gives 1.0 or 0.0 for bit n of a word; flagBit sets bit n when the value's integer part is
// nonzero.
double bit(long word, int n) { return (word >> n) & 1 ? 1 : 0; }
long flagBit(double v, int n) { return intPart(v) != 0 ? 1L << n : 0; }
} // namespace

extern "C" long vexaHstaDecode(sSubRecord *prec)
{
    // Unpacks the word in A; bits 1, 7, 12, 14 and 15 are not read. X is the inverse of bit 4, and
    // Y is set only when bits 8..11 are all set.
    const long w = intPart(prec->a);
    prec->i = bit(w, 0);
    prec->j = bit(w, 2);
    prec->k = bit(w, 3);
    prec->l = bit(w, 4);
    prec->x = prec->l == 0 ? 1 : 0;
    prec->m = bit(w, 5);
    prec->n = bit(w, 6);
    prec->p = bit(w, 8);
    prec->q = bit(w, 9);
    prec->r = bit(w, 10);
    prec->s = bit(w, 11);
    prec->y = (w & 0xF00) == 0xF00 ? 1 : 0;
    prec->v = bit(w, 13);
    if (vexaSubFlag > 4)
        printf("vexaHstaDecode for %s: temp=0x%.4lx \n", prec->name, w);
    return 0;
}

extern "C" long vexaHstaEncode(sSubRecord *prec)
{
    // Y is derived first and then packed as bit 6.
    prec->y = (intPart(prec->n) != 0 || intPart(prec->t) == 1) ? 1 : 0;
    long w = 0;
    w |= flagBit(prec->j, 2);
    if (prec->l <= 0.1 && prec->c > 0.1)
        w |= 1L << 4;
    if (intPart(prec->b) == 2 && intPart(prec->m) == 1)
        w |= 1L << 5;
    w |= flagBit(prec->y, 6);
    w |= flagBit(prec->o, 7);
    // A nonzero E sets bits 8..11 together and ignores P, Q, R, S and W, so bit 12 stays clear: E
    // = 1 with V = 1 packs 0x2F00.
    if (intPart(prec->e) != 0) {
        w |= 0xF00;
    } else {
        w |= flagBit(prec->p, 8) | flagBit(prec->q, 9) | flagBit(prec->r, 10) |
             flagBit(prec->s, 11) | flagBit(prec->w, 12);
    }
    w |= flagBit(prec->v, 13);
    w |= flagBit(prec->u, 15);
    prec->val = static_cast<double>(w);
    return 0;
}

extern "C" long vexaQivStat(sSubRecord *prec)
{
    // The most severe of six conditions, with what goes with it.
    prec->w = prec->a;
    prec->x = prec->g;
    const double pairs[][2] = {{prec->h, prec->b}, {prec->i, prec->c}, {prec->j, prec->d},
                               {prec->k, prec->e}, {prec->l, prec->f}};
    // A pair (severity, status) replaces W and X only when its severity is strictly higher, so
    // ties keep the earlier one.
    for (const auto &p : pairs) {
        if (p[0] > prec->x) {
            prec->x = p[0];
            prec->w = p[1];
        }
    }

    const bool off = prec->m == 0;
    // A slave, with bits 8..11 of R all set and Q zero, skips the fault bits below.
    const bool slave = (intPart(prec->r) & 0xF00) == 0xF00 && prec->q == 0;
    long s = 0;
    if (off) s |= 0x10;
    if (prec->t > 0.1) s |= 0x80;
    if (prec->n > 0.1) s |= 0x20;
    if (prec->o > 0.1) s |= 0x40;
    if (prec->p > 0.1) s |= 0x04;
    if (prec->i == 1) s |= 0x2002;
    if (!slave) {
        const double d = prec->d, e = prec->e;
        if (d == 9 || d == 2 || d == 17 || d == 14 || prec->j == 3) s |= 0x208;
        if (e == 9 || e == 1 || e == 17 || d == 14 || prec->k == 3) s |= 0x408;
        if (prec->g > 1) s |= 0x1008;
        if (prec->a == 16) s |= 0x4008;
        if (prec->l > 0) s |= prec->l > 1 ? 0x08 : 0x02;
    }

    // 0x04 wins alone; otherwise 0x08, then 0x02, keep the upper bits, and with neither the word
    // gains 0x01. An off supply with nothing else gives 0x11, which the 0x10 test turns into 0x44.
    long upper = s & 0xFFF0, result;
    if (s & 0x04)
        result = 0x04;
    else if (s & 0x08)
        result = upper | 0x08;
    else if (s & 0x02)
        result = upper | 0x02;
    else
        result = s | 0x01;
    if (result & 0x10)
        result = 0x44;

    // U is set for a slave, for P above 0.1, for an on supply with V = 2, and for an off supply
    // unless S = 5.
    prec->u = (slave || prec->p > 0.1 || (!off && prec->v == 2) || (off && prec->s != 5)) ? 1 : 0;
    prec->val = static_cast<double>(result);
    return 0;
}

extern "C" int vexaQivStatMsg(unsigned short stat, unsigned short hsta, int fault,
                              int onOffControl)
{
    // Rules are tried in order and the first match wins. all() needs every bit of its mask, so
    // 0x08 alone misses the 0x208 rule and ends at 1, while stat 0x208 with hsta 0 and no fault
    // gives 9.
    auto all = [&](unsigned bits) { return (stat & bits) == bits; };
    if (stat & 0x04)
        return (hsta & 0x04) ? 2 : 4;
    if (hsta & 0x10)
        return (stat & 0x10) ? 4 : (stat & 0x400) ? 10 : 0;
    if (fault)
        return 8;
    if (hsta & 0x40)
        return 7;
    if ((hsta & 0xF00) == 0xF00 && !onOffControl)
        return 15;
    if (all(0x208))
        return 9;
    if (all(0x408))
        return 10;
    if (all(0x1008))
        return 12;
    if (all(0x2002))
        return 13;
    if (all(0x4008))
        return 14;
    if (stat & 0x08)
        return 1;
    if (!(stat & 0x80) && (hsta & 0x1000))
        return 5;
    if ((stat & 0x40) || (hsta & 0x100)) {
        if ((stat & 0x20) || (hsta & 0x800))
            return (stat & 0x02) ? 1 : 0;
        return 11;
    }
    return 6;
}

extern "C" long vexaStatDecode(sSubRecord *prec)
{
    const auto stat = static_cast<unsigned short>(intPart(prec->a) & 0xFFFF);
    const auto hsta = static_cast<unsigned short>(intPart(prec->b) & 0xFFFF);
    double *flags = &prec->h;  // H..V are bits 0..14
    for (int i = 0; i < 15; ++i)
        flags[i] = bit(stat, i);
    // G is 16 when bit 12 is set; C and D above 0.1 count as fault and on/off control for the
    // message put in W.
    prec->g = (stat & 0x1000) ? 16 : 0;
    const auto msg = static_cast<unsigned short>(
        vexaQivStatMsg(stat, hsta, prec->c > 0.1, prec->d > 0.1));
    prec->w = msg;
    if (vexaSubFlag > 4)
        printf("vexaStatDecode for %s: stat=0x%.4hx hsta=0x%.4hx  statmsg=0x%.4hx\n",
               prec->name, stat, hsta, msg);
    return 0;
}

// ==========================================================================================
// Supply checks

extern "C" long vexaRiplOK(subRecord *prec)
{
    const double x = std::fabs(prec->b);
    // A zero B always gives VAL = 1.
    if (x == 0) {
        prec->val = 1;
        return 0;
    }
    // E is D*|B| with a positive D, else 2*|B|, and VAL drops to 0 when A exceeds it: B = -3 and D
    // = 0 give E = 6, so A = 7 gives 0.
    prec->e = prec->d > 0 ? prec->d * x : 2 * x;
    prec->val = prec->a > prec->e ? 0 : 1;
    return 0;
}

extern "C" long vexaDrifting(genSubRecord *prec)
{
    const double b = in(prec, B);
    // While UDF is set, only B is remembered in output B for the next comparison.
    if (!prec->udf) {
        // G zero or H nonzero disables the check and clears A, C and D.
        if (in(prec, G) == 0 || in(prec, H) != 0) {
            setOut(prec, A, 0);
            setOut(prec, B, b);
            setOut(prec, C, 0);
            setOut(prec, D, 0);
            return 0;
        }
        double ref, cmp;
        // C = 1, or a nonzero D or I, compares B with its value from the last call; otherwise A is
        // compared with B.
        if (in(prec, C) == 1 || in(prec, D) != 0 || in(prec, I) != 0) {
            ref = b;
            cmp = out(prec, B);
        } else {
            ref = in(prec, A);
            cmp = b;
        }
        // Limit and drift are truncated: ref 1000 with F = 0.01 and E = 5 gives a limit of 10, and
        // cmp 985 gives a drift of 15, so A = 1.
        double limit = std::fabs(std::trunc(in(prec, F) * ref));
        if (in(prec, E) > limit)
            limit = in(prec, E);
        const double drift = std::fabs(std::trunc(ref - cmp));
        setOut(prec, C, limit);
        setOut(prec, D, drift);
        setOut(prec, A, drift > limit ? 1 : 0);
    }
    setOut(prec, B, b);
    return 0;
}

extern "C" long vexaStdzLost(genSubRecord *prec)
{
    const double a = in(prec, A);
    setOut(prec, A, 0);
    setOut(prec, B, a);
    // Room for the 19 characters of MM/DD/YYYY HH:MM:SS; if localtime_r fails, the text stays
    // empty.
    char text[41] = {};
    std::time_t now = std::time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
        std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &tm);
    setOutText(prec, C, text);
    // Output A becomes 1 and output B 0 when input A is nonzero and either input B is nonzero or G
    // is zero; otherwise input A passes to output B.
    if (a != 0 && (in(prec, B) != 0 || in(prec, G) == 0)) {
        setOut(prec, A, 1);
        setOut(prec, B, 0);
    }
    return 0;
}

extern "C" long vexaCalbLimitsInit(genSubRecord *prec)
{
    // A second init is refused with the status text registered above.
    if (prec->dpvt) {
        recGblRecordError(S_dev_badInit, prec, "sub: init_record");
        return -1;
    }
    if (inType(prec, B) != DBF_DOUBLE || inType(prec, C) != DBF_DOUBLE) {
        recGblRecordError(S_db_badField, prec, "sub: init_record");
        return -1;
    }
    auto *pvt = static_cast<devicePvt_s *>(
        callocMustSucceed(1, sizeof(devicePvt_s), "calloc failed for vexaCalbLimitsInit"));
    pvt->mlock = epicsMutexMustCreate();
    // The points usable are the smaller of the two input arrays' counts.
    pvt->npts = std::min(inCount(prec, B), inCount(prec, C));
    prec->dpvt = pvt;
    return 0;
}

extern "C" long vexaCalbLimits(genSubRecord *prec)
{
    auto *pvt = static_cast<devicePvt_s *>(prec->dpvt);
    if (!pvt)
        return -1;
    const long long n = std::min<long long>(intPart(in(prec, A)), pvt->npts);
    const double *x = inDoubles(prec, B), *y = inDoubles(prec, C);
    // At least two points are needed for a span.
    if (n <= 1 || !x || !y)
        return -1;
    double b0, bn, c0, cn;
    {
        // Only the end points of each array are read, under the mutex.
        PvtLock lock(pvt->mlock);
        b0 = x[0];
        bn = x[n - 1];
        c0 = y[0];
        cn = y[n - 1];
    }
    // Ratio of the two spans: B running from 0 to 10 against C from 0 to 5 gives 2, and D = 1.9
    // with E = 2.1 gives output A = 1.
    const double ratio = std::fabs((bn - b0) / (cn - c0));
    const double lo = in(prec, D), hi = in(prec, E), h = in(prec, H);
    setOut(prec, A, (lo > ratio || hi < ratio) ? 0 : 1);
    setOut(prec, B, ratio);
    setOut(prec, C, std::fabs(in(prec, F) * h));
    setOut(prec, D, std::fabs(in(prec, G) * h));
    return 0;
}

namespace {
const double pexoDac[8] = {0, 1.02564, 2.05128, 6.15384, 12.30768, 30.7692, 20.5128, 9.23076};
const double pexoAdc[8] = {0, 2, 2, 12, 12, 30, 30, 12};
const double pexoFeedback[8] = {0, 1, 2, 6, 12, 30, 20, 9};
} // namespace

extern "C" long vexaPexoLimits(genSubRecord *prec)
{
    const long type = intPart(in(prec, A));
    const long range = intPart(in(prec, B));
    const bool known = type == 1 || type == 2 || type == 6 || type == 9 || type == 12 ||
                       type == 20 || type == 30;
    // An unknown card or a range outside the tables gives no limits.
    const bool ok = known && range >= 0 && range < 8;
    const double dac = ok ? pexoDac[range] : 0, adc = ok ? pexoAdc[range] : 0,
                 fb = ok ? pexoFeedback[range] : 0;
    // Each limit is output as a symmetric pair, plus then minus.
    setOut(prec, A, dac);
    setOut(prec, B, -dac);
    setOut(prec, C, adc);
    setOut(prec, D, -adc);
    setOut(prec, E, fb);
    setOut(prec, F, -fb);
    return 0;
}

extern "C" long vexaMpsLimits(genSubRecord *prec)
{
    // Any A other than 2 sets outputs A, B and C to 1 and leaves D alone.
    if (intPart(in(prec, A)) != 2) {
        setOut(prec, A, 1);
        setOut(prec, B, 1);
        setOut(prec, C, 1);
        return 0;
    }
    const long mask = intPart(in(prec, E));
    const double d = in(prec, D);
    setOut(prec, B, (mask & 0x2) ? (d > in(prec, F)) : 1);
    setOut(prec, D, (mask & 0x8) ? (d > in(prec, I)) : 1);
    setOut(prec, C, (mask & 0x4) ? (in(prec, G) < d && d < in(prec, H)) : 1);
    // Output A is 1 for a nonzero mask with bit 0x1 clear; otherwise it compares inputs B and C,
    // not the outputs just set.
    setOut(prec, A, (mask != 0 && !(mask & 0x1)) ? 1 : (in(prec, B) < in(prec, C)));
    return 0;
}

// Each routine is found by name through its own registrar.
epicsRegisterFunction(vexaInit);
epicsRegisterFunction(vexaDegaussInit);
epicsRegisterFunction(vexaExplodeInit);
epicsRegisterFunction(vexaCalbLimitsInit);
epicsRegisterFunction(vexaDegauss);
epicsRegisterFunction(vexaStdz);
epicsRegisterFunction(vexaExplode);
epicsRegisterFunction(vexaInitPoly);
epicsRegisterFunction(vexaNumPolyCoef);
epicsRegisterFunction(vexaPoly);
epicsRegisterFunction(vexaReversePoly);
epicsRegisterFunction(vexaPhyDeltas);
epicsRegisterFunction(vexaRawDeltas);
epicsRegisterFunction(vexaLimits);
epicsRegisterFunction(vexaQivStat);
epicsRegisterFunction(vexaBCONLimits);
epicsRegisterFunction(vexaMpsLimits);
epicsRegisterFunction(vexaCalbLimits);
epicsRegisterFunction(vexaHstaDecode);
epicsRegisterFunction(vexaHstaEncode);
epicsRegisterFunction(vexaStatDecode);
epicsRegisterFunction(vexaRiplOK);
epicsRegisterFunction(vexaPexoLimits);
epicsRegisterFunction(vexaDrifting);
epicsRegisterFunction(vexaStdzLost);
