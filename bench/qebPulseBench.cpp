// The VME IOC's per-pulse path on the host stand-in, from the fiducial interrupt of a simulated
// event receiver to the DAC register write of a simulated IP231: the object vexa.so is loaded
// and started as the boot program does it, with one per-pulse unit and one corrector
// multiplexer running vexaQebUsrPull; fiducials come at 360 Hz in real time. Every pulse has a
// setpoint of its own: in feedback (the default) a fast-link blob stamped with the identifier of
// the pulse that will be current, sent between pulses and in the receiver before that pulse's
// fiducial; without feedback the static setpoint of the matching data slot, set before the
// fiducial. Which pulse will be current the bench works out from the patterns it sent, as the
// timing layer's pipeline carries them.
//
// Judged per pulse whose pattern is valid: it must be the pulse due, and its processing must
// write the DAC once, with the count the corrector's scaling (the bench's records: polynomial,
// drive limits, slope, the voltage setpoint's conversion) gives for that pulse's setpoint,
// worked out here on its own; in feedback the pull function must take the pulse's blob. A
// pulse on another pattern, not written, written twice or written wrong, a blob not taken, any
// allocation or record-name look-up on the path's threads (interrupt level, which also runs the
// stand-in's timers, evrTask, uhcbQeb) during the measured pulses, fails the run (exit status
// 1). --trace-allocs prints where each such allocation came from.
//
// Set apart, not judged: when the host holds the fiducials up past the timing task's wait, the
// timing layer counts a timeout and carries the pulses it had announced on invalid patterns; a
// pulse is set apart only when the timing layer counted such a disruption that accounts for it
// (a pulse on an invalid pattern without one fails the run). The run goes on until --pulses
// pulses are judged, at most twice as many fiducials; fewer judged fails it. --stall-every=N
// holds every Nth fiducial 0.1 s, as such a host would.
//
// Reported: p50, p99 and max of (write time - fiducial time - the unit's timer delay) and the
// same by stage, over the judged pulses that wrote (a pulse without a write has no latency and
// is only counted); the host's own wake-up lateness, measured first; the threads' CPU time per
// pulse. The run is one benchmark iteration whose time is the mean latency of those pulses.
//
//   pulse/zupa/test/ioc/inMcastNetns.sh build/test/bench/qebPulseBench [--pulses=10000]
//       [--warmup=72] [--feedback=1] [--stall-every=0] [--trace-allocs]
//       [Google Benchmark's own options]
//
// It must run in a private network namespace (the fast link joins multicast groups): it
// refuses to start where any interface but loopback exists.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <dlfcn.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <net/if.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include <bsp.h>
#include <bspSim.h>

#include "boardSims.h"
#include "bootShell.h"
#include "dbAccess.h"
#include "drvIP231.h"
#include "drvQeb.h"
#include "evrPattern.h"
#include "evrTime.h"
#include "iocsh.h"
#include "registryFunction.h"
#include "simEvr.h"
#include "testTemp.h"
#include "vexaQebUsr.h"
#include "zupa.h"
#include "zupaUtil.h"

// ---------------------------------------------------------------------------------------------
// Allocation and look-up counting by thread. Every allocation of the process goes through
// malloc and its siblings (operator new included); while a measurement runs, those made on the
// per-pulse path's threads are counted by thread name.

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// The per-pulse path's threads, and "other" for the rest of the process. Interrupt level also
// keeps the timers: their routines run on "IRQ".
const char *const pathThreads[] = {"IRQ", "evrTask", "uhcbQeb"};
constexpr int uhcbThread = 2;
constexpr int nPath = sizeof pathThreads / sizeof pathThreads[0];
constexpr int otherThread = nPath;

std::atomic<bool> counting{false};
bool traceAllocs = false;   // --trace-allocs: a back trace of each one on the path
std::atomic<unsigned long> allocs[nPath + 1];
std::atomic<unsigned long> lookups[nPath + 1];

int threadClass()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    for (int i = 0; i < nPath; ++i)
        if (std::strcmp(name, pathThreads[i]) == 0)
            return i;
    return otherThread;
}

thread_local bool tracing = false;

inline void countAlloc()
{
    if (!counting.load(std::memory_order_relaxed))
        return;
    int c = threadClass();
    allocs[c].fetch_add(1, std::memory_order_relaxed);
    if (traceAllocs && c != otherThread && !tracing) {
        tracing = true;
        void *frames[24];
        int n = backtrace(frames, 24);
        dprintf(2, "qebPulseBench: allocation on %s\n", pathThreads[c]);
        backtrace_symbols_fd(frames, n, 2);
        tracing = false;
    }
}

} // namespace

extern "C" {

void *malloc(size_t n)
{
    countAlloc();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    countAlloc();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    countAlloc();
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
void *memalign(size_t align, size_t n)
{
    countAlloc();
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n)
{
    countAlloc();
    return __libc_memalign(align, n);
}
int posix_memalign(void **p, size_t align, size_t n)
{
    countAlloc();
    if (align < sizeof(void *) || (align & (align - 1)))
        return EINVAL;
    void *q = __libc_memalign(align, n);
    if (!q)
        return ENOMEM;
    *p = q;
    return 0;
}

// A record found by name: the object's own look-up, counted.
long dbNameToAddr(const char *pname, struct dbAddr *paddr)
{
    using Fn = long (*)(const char *, struct dbAddr *);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dbNameToAddr"));
    if (counting.load(std::memory_order_relaxed))
        lookups[threadClass()].fetch_add(1, std::memory_order_relaxed);
    return next ? next(pname, paddr) : -1;
}

} // extern "C"

namespace {

// The IOC's working folder: its start-up script and records. The bench leaves through
// _Exit(), which runs no destructors: every way out removes it itself.
std::optional<VexaScratchDir> workDir;

[[noreturn]] void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("qebPulseBench: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stdout);
    workDir.reset();
    std::_Exit(1);
}

// A function or variable of the loaded object.
template <class T> T sym(const char *name)
{
    void *p = dlsym(RTLD_DEFAULT, name);
    if (!p)
        die("the object has no %s", name);
    return reinterpret_cast<T>(p);
}
#define OBJ(fn) sym<decltype(&fn)>(#fn)
// ---------------------------------------------------------------------------------------------
// Settings.

unsigned long pulses = 10000;
unsigned long warmup = 72;
unsigned long feedback = 1;   // the multiplexer follows the fast link, a blob every pulse
unsigned long stallEvery = 0; // every Nth measured fiducial held up past the timing task's wait
const auto stallTime = std::chrono::milliseconds(100);
const double rateHz = 360.0;

const char *const unitName = "QEB1";
const char *const muxName = "XCOR:LI24:221:BCTRL";
const char *const dacName = "dac0";
const unsigned dacChannel = 3;

// The corrector's scaling as the bench's records give it, and the count it makes of a field
// setpoint: field to current by the polynomial, clamped to the current's drive limits; to a
// voltage by the slope, clamped to the voltage's; to the raw value by the voltage setpoint's
// SLOPE conversion; rounded half away from zero. Worked out here rather than by the object, so
// that the object's conversion is what gets judged.
struct Scaling {
    double c0 = 0.0, c1 = 2.0;          // A per T.m
    double iHi = 5.0, iLo = -5.0;       // A
    double i2v = 2.0;                   // V/A
    double vHi = 10.0, vLo = -10.0;     // V
    double eslo = 20.0 / 65536, eoff = -10.0;
};
const Scaling scaling;

int expectedCount(double field)
{
    double i = scaling.c0 + scaling.c1 * field;
    i = std::max(std::min(i, scaling.iHi), scaling.iLo);
    const double v = std::max(std::min(i * scaling.i2v, scaling.vHi), scaling.vLo);
    const double raw = (v - scaling.eoff) / scaling.eslo;
    return int(raw >= 0 ? raw + 0.5 : raw - 0.5);
}

// A setpoint for each pulse (T.m), each one a count of its own.
double setpointOf(uint32_t key) { return 0.25 + 0.001 * double(key % 100); }

// ---------------------------------------------------------------------------------------------
// The DAC side: the channel's data register writes, the latest one's value and time-base tick.

std::atomic<uint32_t> dacWrites{0};
std::atomic<uint32_t> dacWriteTick{0};
std::atomic<uint32_t> dacWriteValue{0};

// ---------------------------------------------------------------------------------------------
// Threads' processor time, read from outside: the kernel's per-thread CPU clock of a task id.

pid_t threadByName(const char *name)
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    pid_t found = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) {
            found = pid_t(std::atoi(e->d_name));
            break;
        }
    }
    closedir(d);
    return found;
}

// User and system time of a thread so far, seconds (the clock ticks of /proc).
std::pair<double, double> threadUserSystem(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (!tid || close == std::string::npos)
        return {NAN, NAN};
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    const char *p = line.c_str() + close + 2;
    for (int field = 3; field < 14 && p; ++field)
        p = std::strchr(p, ' ') ? std::strchr(p, ' ') + 1 : nullptr;
    if (!p || std::sscanf(p, "%llu %llu", &utime, &stime) != 2)
        return {NAN, NAN};
    const double hz = double(sysconf(_SC_CLK_TCK));
    return {double(utime) / hz, double(stime) / hz};
}

double threadCpuSeconds(pid_t tid)
{
    // As glibc builds a thread's CPU clock: the task id, per-thread, scheduler time.
    clockid_t id = clockid_t((~unsigned(tid) << 3) | 6);
    timespec ts{};
    if (!tid || clock_gettime(id, &ts) != 0)
        return NAN;
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------------------------
// The crate and the IOC.

struct Ioc {
    std::unique_ptr<simEvr::Card> evr;
    std::unique_ptr<boardSim::Ip231> dac;
    qeb_ts *unit = nullptr;
    mux_ts *mux = nullptr;
    const pullUsrData_ts *pull = nullptr;
    ZupaID slot0Id = 0;       // the fast-link identifier of data slot 0, the one every pulse matches
    decltype(&zupaPutBlob) putBlob = nullptr;
    decltype(&zupaGetBlob) getBlob = nullptr;
    decltype(&zupaReleaseBlob) releaseBlob = nullptr;
    decltype(&evrPatternCounts) patternCounts = nullptr;
    decltype(&evrMessageCounts) messageCounts = nullptr;
    double ticksPerUsec = 0;
};

void requirePrivateNetwork()
{
    struct if_nameindex *ifs = if_nameindex();
    if (!ifs)
        die("cannot list the network interfaces");
    for (auto *i = ifs; i->if_index; ++i)
        if (std::strcmp(i->if_name, "lo") != 0)
            die("interface %s present: run inside a private network namespace "
                "(pulse/zupa/test/ioc/inMcastNetns.sh), the fast link joins multicast groups",
                i->if_name);
    if_freenameindex(ifs);
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    if (!out)
        die("cannot write %s", path.c_str());
}

// The receiver's records, and the corrector's records with the scaling above.
std::string records()
{
    char text[2048];
    std::snprintf(text, sizeof text, R"(record(er, "BENCH:ER") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
}
record(erevent, "BENCH:EV1") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(ENM, "1")
  field(VME, "Enabled")
  field(PINI, "YES")
}
record(stringin, "XCOR:LI24:221:PEXODEVNAME") {
  field(VAL, "PEXO:LI24:221:")
}
record(waveform, "XCOR:LI24:221:IVB") {
  field(FTVL, "DOUBLE")
  field(NELM, "12")
}
record(ao, "PEXO:LI24:221:ISETPT") {
  field(DRVH, "%.17g")
  field(DRVL, "%.17g")
}
record(ao, "PEXO:LI24:221:VSETPT") {
  field(DRVH, "%.17g")
  field(DRVL, "%.17g")
  field(LINR, "SLOPE")
  field(ESLO, "%.17g")
  field(EOFF, "%.17g")
}
record(ao, "PEXO:LI24:221:I2VSLOPE") {
  field(VAL, "%.17g")
}
record(ao, "PEXO:LI24:221:DACCHAN") {
  field(VAL, "%u")
}
record(stringin, "PEXO:LI24:221:DACCARDNAME") {
  field(VAL, "%s")
}
)",
                  scaling.iHi, scaling.iLo, scaling.vHi, scaling.vLo, scaling.eslo, scaling.eoff,
                  scaling.i2v, dacChannel, dacName);
    return text;
}

void startIoc(Ioc &ioc)
{
    requirePrivateNetwork();
    ioc.evr = std::make_unique<simEvr::Card>(simEvr::Vme{5, 0x300000});
    ioc.dac = std::make_unique<boardSim::Ip231>(0x0000, 0);
    bspSim::Region *r = ioc.dac->region().get();
    // The bench's channel without calibration errors: its register then holds the count itself.
    for (uint32_t b = 0; b < 4; ++b)
        r->put8(0x40 + 4 * dacChannel + b, 0);
    auto board = r->onWrite;
    r->onWrite = [board](uint32_t off, unsigned size, uint32_t v) {
        board(off, size, v);
        if (off == 2 * dacChannel && size == 2) {
            dacWriteTick.store(BSP_timebase_low(), std::memory_order_relaxed);
            dacWriteValue.store(v, std::memory_order_relaxed);
            dacWrites.fetch_add(1, std::memory_order_release);
        }
    };

    try {
        workDir.emplace("qebPulseBench");
    } catch (const std::exception &e) {
        die("%s", e.what());
    }
    if (chdir(workDir->path().c_str()) != 0)
        die("cannot enter %s", workDir->path().c_str());

    if (!dlopen(VEXA_OBJECT, RTLD_NOW | RTLD_GLOBAL))
        die("cannot load %s: %s", VEXA_OBJECT, dlerror());

    writeFile("bench.db", records());
    char script[2048];
    std::snprintf(script, sizeof script,
                  "dbLoadDatabase(\"%s\")\n"
                  "vexa_registerRecordDeviceDriver(pdbbase)\n"
                  "ErConfigure 0,0x300000,0x60,4,0\n"
                  "ipacAddXy9660(\"0x0000\")\n"
                  "ip231Create(\"%s\",0,0,\"transparent\")\n"
                  "zupaInit(\"239.255.0.0\", 64)\n"
                  "createQeb(\"%s\", 1, \"per-pulse bench\")\n"
                  "createMux(\"%s\", \"%s\", \"vexaQebUsrPush\", \"vexaQebUsrPull\", \"corrector\")\n"
                  "dbLoadRecords(\"bench.db\")\n"
                  "iocInit\n",
                  VEXA_DBD, dacName, unitName, unitName, muxName);
    writeFile("st.cmd", script);

    auto findCommand = OBJ(iocshFindCommand);
    auto runLine = OBJ(iocshCmd);
    bootShell::Object obj;
    obj.lookup = [](const char *name) { return dlsym(RTLD_DEFAULT, name); };
    obj.isIocshCommand = [findCommand](const char *name) { return findCommand(name) != nullptr; };
    obj.iocshLine = [runLine](const char *line) { runLine(line); };
    bootShell::Shell shell(obj);
    if (shell.runScript("st.cmd") != 0)
        die("cannot run the start-up script");

    ioc.unit = OBJ(findQeb)(unitName);
    ioc.mux = OBJ(findMux)(unitName, muxName);
    if (!ioc.unit || !ioc.mux)
        die("no unit %s or multiplexer %s after the start-up script", unitName, muxName);
    ioc.pull = static_cast<const pullUsrData_ts *>(ioc.mux->pPullUsr);
    if (!ioc.pull || ioc.pull->initPullBad)
        die("the multiplexer's pull function did not initialise");
    dbAddr wf;
    const double coef[2] = {scaling.c0, scaling.c1};
    if (OBJ(dbNameToAddr)("XCOR:LI24:221:IVB", &wf) != 0 ||
        OBJ(dbPutField)(&wf, DBR_DOUBLE, coef, 2) != 0)
        die("cannot load the polynomial");
    ioc.ticksPerUsec = double(BSP_bus_frequency) / BSP_time_base_divisor / 1000.0;
    std::string slot0 = std::string(muxName) + ":GETZUPA_0";
    ioc.slot0Id = OBJ(zupaZELKPV2ZupaID)(slot0.c_str());
    if (!ioc.slot0Id)
        die("no fast-link identifier for %s", slot0.c_str());
    ioc.putBlob = OBJ(zupaPutBlob);
    ioc.getBlob = OBJ(zupaGetBlob);
    ioc.releaseBlob = OBJ(zupaReleaseBlob);
    ioc.patternCounts = OBJ(evrPatternCounts);
    ioc.messageCounts = OBJ(evrMessageCounts);
    ioc.mux->fbckMode = feedback ? 1 : 0;
}

Ioc &ioc()
{
    static Ioc *i = [] {
        auto *p = new Ioc;
        startIoc(*p);
        return p;
    }();
    return *i;
}

using Clock = std::chrono::steady_clock;

// The fast link's value for a pulse, as a feedback sends it, and in the receiver before that
// pulse's fiducial (true), so that a blob not taken is the path's doing.
bool sendBlob(Ioc &i, uint32_t pulseId, double value)
{
    ZupaBlob blob{};
    blob.hdr.vers = ZUPA_VERSION;
    blob.hdr.type = ZUPA_TYPE_DBL;
    blob.hdr.nelm = 1;
    blob.hdr.idnt = i.slot0Id;
    blob.hdr.tsLo = pulseId;
    blob.dref.p_dbl = &value;
    if (int st = i.putBlob(&blob))
        die("the fast link refused a blob (%d)", st);
    const auto giveUp = Clock::now() + std::chrono::milliseconds(200);
    do {
        ZupaBlobRef held = nullptr;
        if (i.getBlob(i.slot0Id, &held, 0) == 0 && held) {
            const bool there = held->hdr.tsLo == pulseId;
            i.releaseBlob(&held);
            if (there)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    } while (Clock::now() < giveUp);
    return false;
}

// ---------------------------------------------------------------------------------------------
// The fiducials.

// Where a pulse's time went, from the unit's own time-base stamps (microseconds).
enum Stage { toFiducialFunc, inFiducialFunc, timerLate, toProcessing, toWrite, nStages };
const char *const stageNames[nStages] = {
    "interrupt to qebFiducial", "qebFiducial", "timer beyond its delay",
    "timer routine to uhcbQeb", "uhcbQeb to the DAC write"};

// A pulse that a pattern of the bench announced, on its way through the timing layer's
// pipeline, and what the disruptions the timing layer counted may yet make of it: sent while
// the layer recovered from a timeout, it may be refused for its time; sent at a fiducial that
// a timeout may have come before or after, it may be lost to that timeout in any way.
enum Doubt { none, mayBeRefused, mayBeLost };
struct Announced {
    uint32_t id = PULSEID_INVALID;   // for an invalid pattern, a timeout's
    Doubt doubt = none;
};

// The pipeline as the bench's own patterns fill it: a pattern sent at one fiducial is current
// two fiducials later; a timeout of the timing task's wait leaves every stage up to the
// current one on an invalid pattern, so no pulse announced before it becomes current.
struct Pipeline {
    Announced next[2];       // evrTimeNext1, evrTimeNext2
    uint32_t timeouts = 0;   // the timing layer's timeouts, as last read
    uint32_t dropped = 0;    // fiducials it dropped, as last read

    Announced advance(Announced sent)
    {
        const Announced current = next[0];
        next[0] = next[1];
        next[1] = sent;
        return current;
    }
    void timeout() { next[0] = next[1] = Announced{}; }
};

uint32_t timeouts(const Ioc &i, bool *recovering = nullptr)
{
    evrPatternCounts_ts c{};
    i.patternCounts(&c);
    if (recovering)
        *recovering = c.patternErrCount != 0;
    return c.timeoutCount;
}

// Whether the timing layer counted a timeout since the last look: the looks follow one another
// without a gap, so that none goes unseen.
bool timedOutSince(const Ioc &i, Pipeline &pipe, bool *recovering = nullptr)
{
    const uint32_t n = timeouts(i, recovering);
    const bool more = n != pipe.timeouts;
    pipe.timeouts = n;
    return more;
}

// Fiducials that came while the timing task was still busy: its FIDUCIAL slot's no-data count.
// Read only when needed, since reading also restarts the slot's processing-time average.
uint32_t droppedFiducials(const Ioc &i)
{
    epicsUInt32 n[10] = {};
    i.messageCounts(EVR_MESSAGE_FIDUCIAL, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7],
                    &n[8], &n[9]);
    return n[3];
}

// Why a pulse was not judged.
enum Apart { judged, onTimeout, onRefusedTime, onOtherInvalid, fiducialDropped };

struct Pulse {
    Announced due;            // the pulse that should be current, by the bench's account
    uint32_t currentId = 0;   // the pulse the unit processed, as it saw it
    uint32_t status = 0;      // and the pattern status it recorded for it
    bool timedOut = false;    // a timeout counted from just before its fiducial to its end
    Apart apart = judged;
    double setpoint = 0;      // what the bench gave it (T.m)
    bool blobInPlace = true;  // in feedback: its blob was in the receiver before its fiducial
    bool processed = false;   // the unit's processing of it ended (its push function ran)
    unsigned writes = 0;
    uint32_t count = 0;       // the count written last
    bool blobTaken = false;
    double latencyUsec = 0;   // write - fiducial - delay
    double stageUsec[nStages] = {};
};

uint32_t acquire(const unsigned &counter) { return __atomic_load_n(&counter, __ATOMIC_ACQUIRE); }

// Whether the disruptions the timing layer counted account for a pulse on an invalid pattern.
bool accountedFor(const Pulse &p)
{
    if (p.due.doubt == mayBeLost)
        return true;
    if (p.status == PATTERN_TIMEOUT)
        return p.due.id == PULSEID_INVALID || p.timedOut;
    return p.status == PATTERN_INVALID_TIMESTAMP && p.due.doubt == mayBeRefused;
}

// Sets a pulse apart when the timing layer accounts for it (not processed: its fiducial
// dropped; on an invalid pattern: the disruptions counted), and brings the pipeline up to date.
// A timeout counted from the look just before the fiducial to the end of the processing came
// before the fiducial when the pulse is on an invalid pattern (the pattern sent with it may
// then yet be current two fiducials on), else after it.
void settle(Ioc &i, Pipeline &pipe, Pulse &p)
{
    if (!p.processed) {
        const uint32_t dropped = droppedFiducials(i);
        if (dropped != pipe.dropped)
            p.apart = fiducialDropped;
        pipe.dropped = dropped;
        if (p.timedOut)
            pipe.timeout();
        return;
    }
    if (p.status == PATTERN_OK && p.currentId != PULSEID_INVALID) {
        if (p.timedOut)
            pipe.timeout();
        return;
    }
    if (p.timedOut) {
        pipe.next[0] = Announced{};
        pipe.next[1].doubt = mayBeLost;
    }
    if (!accountedFor(p))
        return;   // judged, and wrong
    p.apart = p.status == PATTERN_TIMEOUT            ? onTimeout
              : p.status == PATTERN_INVALID_TIMESTAMP ? onRefusedTime
                                                      : onOtherInvalid;
}

// One pulse: its setpoint put in place (the blob for the pulse that will be current, or the
// static setpoint), then the fiducial as the event generator sends it (the pattern, a tick of
// the card's counter, event code 1) at its due time, or held up past the timing task's wait
// when stalled; then the wait until the unit's processing of it has ended (the push function
// runs after every pull), up to a bound well past any stall of this host.
Pulse fiducial(Ioc &i, Pipeline &pipe, uint32_t pulseId, Clock::time_point due, double delayUsec,
               uint32_t k, bool stall = false)
{
    Pulse p;
    const qeb_ts *u = i.unit;
    const usrDataSlot_ts &slot = i.pull->dataSlot[0];
    if (timedOutSince(i, pipe))
        pipe.timeout();
    if (feedback) {
        const uint32_t coming = pipe.next[0].id;
        p.setpoint = setpointOf(coming);
        if (coming != PULSEID_INVALID)
            p.blobInPlace = sendBlob(i, coming, p.setpoint);
    } else {
        p.setpoint = setpointOf(k);
        __atomic_store(&i.mux->dataSlot[0].staticData, &p.setpoint, __ATOMIC_RELEASE);
    }
    const uint32_t takenBefore = acquire(slot.zupaCnt);
    const uint32_t pushesBefore = acquire(i.mux->pMuxDebugInfo->usrPushCounter);
    const uint32_t writesBefore = dacWrites.load(std::memory_order_acquire);

    std::this_thread::sleep_until(stall ? due + stallTime : due);
    bool recovering = false;
    if (timedOutSince(i, pipe, &recovering))
        pipe.timeout();
    p.due = pipe.advance({pulseId, recovering ? mayBeRefused : none});
    std::vector<uint8_t> pattern = simEvr::Generator::defaultPattern(pulseId);
    i.evr->dataBuffer(pattern);
    i.evr->tick(1);
    const uint32_t t0 = BSP_timebase_low();
    i.evr->event(1);
    // Look only once the processing is due, and then not too often: this thread shares the
    // processors with the path it measures.
    auto now = Clock::now();
    const auto giveUp = now + std::chrono::seconds(1);
    std::this_thread::sleep_until(now + std::chrono::microseconds(long(delayUsec)));
    while (!(p.processed = acquire(i.mux->pMuxDebugInfo->usrPushCounter) != pushesBefore) &&
           Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    p.currentId = u->current.prev_timestamp[u->current.matchedDataSlot].nsec & PULSEID_BITS;
    p.status = u->current.patternStatus;
    p.writes = dacWrites.load(std::memory_order_acquire) - writesBefore;
    p.blobTaken = acquire(slot.zupaCnt) != takenBefore;
    p.timedOut = timedOutSince(i, pipe);
    settle(i, pipe, p);
    if (!p.writes)
        return p;
    const uint32_t tw = dacWriteTick.load();
    p.count = dacWriteValue.load();
    const qebDebugInfo_ts *d = u->pQebDebugInfo;
    auto usec = [&](uint32_t from, uint32_t to) { return double(uint32_t(to - from)) / i.ticksPerUsec; };
    p.latencyUsec = usec(t0, tw) - delayUsec;
    p.stageUsec[toFiducialFunc] = usec(t0, d->tick_cnt_begin);
    p.stageUsec[inFiducialFunc] = usec(d->tick_cnt_begin, d->tick_cnt_fiducial);
    p.stageUsec[timerLate] = usec(d->tick_cnt_fiducial, d->tick_cnt_timerIsr) - delayUsec;
    p.stageUsec[toProcessing] = usec(d->tick_cnt_timerIsr, d->tick_cnt_pullFunc);
    p.stageUsec[toWrite] = usec(d->tick_cnt_pullFunc, tw);
    return p;
}

double percentile(std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return NAN;
    size_t k = size_t(std::ceil(q * double(sorted.size()))) - 1;
    return sorted[std::min(k, sorted.size() - 1)];
}

bool failed = false;

// The host's own floor: how late a real-time thread wakes from a sleep as long as the unit's
// delay (every hop of the stand-in's path is such a wake-up). Percentiles 50 and 99.
std::pair<double, double> hostWakeUpLateness(double delayUsec, int n)
{
    std::vector<double> late;
    late.reserve(size_t(n));
    std::thread t([&] {
        sched_param sp{};
        sp.sched_priority = 90;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        for (int k = 0; k < n; ++k) {
            auto due = Clock::now() + std::chrono::microseconds(long(delayUsec));
            std::this_thread::sleep_until(due);
            late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        }
    });
    t.join();
    std::sort(late.begin(), late.end());
    return {percentile(late, 0.50), percentile(late, 0.99)};
}

// What the judgement found, pulse by pulse.
struct Verdict {
    unsigned long rightCount = 0, notProcessed = 0, wrongPattern = 0, notWritten = 0,
                  writtenTwice = 0, wrongCount = 0, blobNotInPlace = 0, blobNotTaken = 0;
    unsigned long judgedCount = 0, apart[fiducialDropped + 1] = {};
    std::vector<std::string> examples;   // the first few faults, as they were seen

    void judge(unsigned long k, const Pulse &p)
    {
        if (p.apart != judged) {
            ++apart[p.apart];
            return;
        }
        ++judgedCount;
        const int expected = expectedCount(p.setpoint);
        char what[200] = "";
        if (!p.processed) {
            ++notProcessed;
            std::snprintf(what, sizeof what, "not processed within 1 s");
        } else if (p.status != PATTERN_OK || p.currentId != p.due.id) {
            ++wrongPattern;
            char due[40] = "a timeout's pattern";
            if (p.due.id != PULSEID_INVALID)
                std::snprintf(due, sizeof due, "pulse %u", p.due.id);
            if (p.status == PATTERN_OK && p.currentId != PULSEID_INVALID)
                std::snprintf(what, sizeof what, "%s was due", due);
            else
                std::snprintf(what, sizeof what, "pattern status %u where %s was due, and no "
                              "disruption the timing layer counted accounts for it", p.status, due);
        } else if (!p.writes) {
            ++notWritten;
            std::snprintf(what, sizeof what, "no DAC write");
        } else if (p.writes > 1) {
            ++writtenTwice;
            std::snprintf(what, sizeof what, "%u DAC writes", p.writes);
        } else if (int(p.count) != expected) {
            ++wrongCount;
            std::snprintf(what, sizeof what, "count %u written, %d expected", p.count, expected);
        } else {
            ++rightCount;
        }
        if (feedback && !p.blobInPlace) {
            ++blobNotInPlace;
            if (!*what)
                std::snprintf(what, sizeof what, "its blob never reached the receiver");
        } else if (feedback && !p.blobTaken) {
            ++blobNotTaken;
            if (!*what)
                std::snprintf(what, sizeof what, "its blob was not taken");
        }
        if (*what && examples.size() < 5) {
            char line[300];
            std::snprintf(line, sizeof line, "pulse %lu (identifier %u, setpoint %.3f T.m): %s", k,
                          p.currentId, p.setpoint, what);
            examples.push_back(line);
        }
    }
    unsigned long faults() const
    {
        return notProcessed + wrongPattern + notWritten + writtenTwice + wrongCount +
               blobNotInPlace + blobNotTaken;
    }
};

void BM_FiducialToDacWrite(benchmark::State &state)
{
    Ioc &i = ioc();
    const double delayUsec = i.unit->delay_in_usec;
    // First, while no fiducial is due: a gap in the fiducials would make the timing layer
    // mark the next pulses invalid.
    const auto host = hostWakeUpLateness(delayUsec, 1000);

    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / rateHz));
    auto due = Clock::now() + std::chrono::milliseconds(100);
    // Until the first fiducial the timing task's wait times out: no pulse is announced.
    Pipeline pipe;
    pipe.timeouts = timeouts(i);
    pipe.dropped = droppedFiducials(i);
    uint32_t id = 1;
    auto nextId = [&id] {
        const uint32_t now = id;
        id = id == PULSEID_MAX ? 0 : id + 1;
        return now;
    };
    for (unsigned long k = 0; k < warmup; ++k, due = std::max(due + period, Clock::now()))
        fiducial(i, pipe, nextId(), due, delayUsec, uint32_t(k));

    pid_t path[nPath];
    for (int t = 0; t < nPath; ++t) {
        path[t] = threadByName(pathThreads[t]);
        if (!path[t]) {
            failed = true;
            state.SkipWithError((std::string("no thread ") + pathThreads[t]).c_str());
            return;
        }
    }
    std::vector<double> latency;
    latency.reserve(pulses);
    std::vector<double> stages[nStages];
    for (auto &v : stages)
        v.reserve(pulses);
    Verdict verdict;
    verdict.examples.reserve(8);
    const unsigned dropped0 = i.unit->droppedPulseCounter;
    const usrDataSlot_ts &d = i.pull->dataSlot[0];
    const unsigned taken0 = d.zupaCnt, refused0 = d.zupaExc1Cnt, missing0 = d.zupaExc2Cnt;
    const uint32_t timeouts0 = pipe.timeouts, droppedFiducials0 = pipe.dropped;
    // Pulses set apart are made up for, up to as many again: a host that disrupts more than
    // half the fiducials leaves too little to judge.
    const unsigned long maxFiducials = 2 * pulses;
    unsigned long fiducials = 0;
    double cpu0[nPath];
    for (int t = 0; t < nPath; ++t)
        cpu0[t] = threadCpuSeconds(path[t]);
    const pid_t uhcb = path[uhcbThread];
    const auto us0 = threadUserSystem(uhcb);

    counting = true;
    for (auto _ : state) {
        for (; verdict.judgedCount < pulses && fiducials < maxFiducials; ++fiducials) {
            const bool stall = stallEvery && (fiducials + 1) % stallEvery == 0;
            Pulse p =
                fiducial(i, pipe, nextId(), due, delayUsec, uint32_t(warmup + fiducials), stall);
            due += period;
            // After a stall the fiducials go on from now, as the timing system's would, rather
            // than in a burst.
            if (due < Clock::now())
                due = Clock::now() + period;
            verdict.judge(fiducials, p);
            if (p.apart != judged || !p.writes)
                continue;
            latency.push_back(p.latencyUsec);
            for (int s = 0; s < nStages; ++s)
                stages[s].push_back(p.stageUsec[s]);
        }
        // The run's time: the mean latency of the judged pulses that wrote (none: no time).
        double sum = 0;
        for (double l : latency)
            sum += std::max(l, 0.0);
        if (!latency.empty())
            state.SetIterationTime(sum / double(latency.size()) * 1e-6);
    }
    counting = false;
    // Read at once: with no more fiducials the timing task's wait times out again and again.
    const uint32_t runTimeouts = timeouts(i) - timeouts0;
    const uint32_t runDropped = droppedFiducials(i) - droppedFiducials0;

    double cpuUsec[nPath];
    for (int t = 0; t < nPath; ++t)
        cpuUsec[t] = (threadCpuSeconds(path[t]) - cpu0[t]) * 1e6 / double(fiducials);
    const auto us1 = threadUserSystem(uhcb);
    std::sort(latency.begin(), latency.end());
    for (auto &v : stages)
        std::sort(v.begin(), v.end());
    unsigned long pathAllocs = 0, pathLookups = 0;
    for (int t = 0; t < nPath; ++t) {
        pathAllocs += allocs[t];
        pathLookups += lookups[t];
    }

    state.counters["pulses"] = double(fiducials);
    state.counters["judged"] = double(verdict.judgedCount);
    state.counters["written"] = double(latency.size());
    state.counters["faults"] = double(verdict.faults());
    state.counters["p50_us"] = percentile(latency, 0.50);
    state.counters["p99_us"] = percentile(latency, 0.99);
    state.counters["max_us"] = latency.empty() ? NAN : latency.back();
    state.counters["uhcbQeb_cpu_us"] = cpuUsec[uhcbThread];
    state.counters["host_wake_p99_us"] = host.second;
    state.counters["allocs"] = double(pathAllocs);
    state.counters["lookups"] = double(pathLookups);

    std::printf("\nqebPulseBench: %lu pulses at %.0f Hz after %lu warm-up, timer delay %.1f us, "
                "feedback %s\n",
                fiducials, rateHz, warmup, delayUsec,
                feedback ? "on (a blob for every pulse)" : "off (a static setpoint for every pulse)");
    std::printf("  judged: %lu with the expected count; %lu not processed, %lu on another pattern "
                "than the one due, %lu without a write, %lu written more than once, %lu with a "
                "wrong count",
                verdict.rightCount, verdict.notProcessed, verdict.wrongPattern, verdict.notWritten,
                verdict.writtenTwice, verdict.wrongCount);
    if (feedback)
        std::printf("; blobs not taken %lu, not in the receiver in time %lu", verdict.blobNotTaken,
                    verdict.blobNotInPlace);
    std::printf("\n");
    for (const std::string &e : verdict.examples)
        std::printf("    %s\n", e.c_str());
    const unsigned long onInvalid =
        verdict.apart[onTimeout] + verdict.apart[onRefusedTime] + verdict.apart[onOtherInvalid];
    std::printf("  set apart: %lu on the timing layer's invalid patterns (%lu timeout, %lu refused "
                "for their time as it recovered, %lu other) and %lu whose fiducial it dropped, "
                "after the %u timeouts and %u dropped fiducials it counted\n",
                onInvalid, verdict.apart[onTimeout], verdict.apart[onRefusedTime],
                verdict.apart[onOtherInvalid], verdict.apart[fiducialDropped], runTimeouts,
                runDropped);
    std::printf("  latency beyond the delay (us), over the %zu judged pulses that wrote: p50 %.1f  "
                "p99 %.1f  max %.1f  (%u dropped by the unit)\n",
                latency.size(), percentile(latency, 0.50), percentile(latency, 0.99),
                latency.empty() ? NAN : latency.back(), i.unit->droppedPulseCounter - dropped0);
    std::printf("  the host's floor: a real-time thread's %.0f us sleep wakes late by p50 %.1f, "
                "p99 %.1f us\n", delayUsec, host.first, host.second);
    std::printf("  unit %s: %u fiducials, %u matched; multiplexer: %u pulls\n", unitName,
                i.unit->fiducialCounter, i.unit->callbackCallCounter,
                i.mux->pMuxDebugInfo->usrPullCounter);
    for (int s = 0; s < nStages; ++s)
        std::printf("  %-28s p50 %8.1f  p99 %8.1f  max %8.1f us\n", stageNames[s],
                    percentile(stages[s], 0.50), percentile(stages[s], 0.99),
                    stages[s].empty() ? NAN : stages[s].back());
    std::printf("  uhcbQeb CPU per pulse: %.1f us (user %.1f, system %.1f)\n", cpuUsec[uhcbThread],
                (us1.first - us0.first) * 1e6 / double(fiducials),
                (us1.second - us0.second) * 1e6 / double(fiducials));
    std::printf("  CPU per pulse (us):");
    for (int t = 0; t < nPath; ++t)
        std::printf("  %s %.1f", pathThreads[t], cpuUsec[t]);
    std::printf("\n  allocations on the path's threads:");
    for (int t = 0; t < nPath; ++t)
        std::printf("  %s %lu", pathThreads[t], allocs[t].load());
    std::printf("  (elsewhere in the process: %lu)\n", allocs[otherThread].load());
    std::printf("  record look-ups by name on the path's threads: %lu\n", pathLookups);
    std::printf("  vexaQebUsrPull, slot 0: last B %.3f T.m, I %.3f A, count %d; over the run blobs "
                "taken %u, refused %u, missing %u; bad reads %d, bad conversions %u, refused "
                "writes %u\n",
                d.Bval, d.Ival, d.dacval, d.zupaCnt - taken0, d.zupaExc1Cnt - refused0,
                d.zupaExc2Cnt - missing0, i.pull->getPVsBadCnt, d.calcBadCnt,
                i.pull->dacWriteBadCnt);

    if (pathAllocs || pathLookups) {
        failed = true;
        state.SkipWithError("allocation or name look-up on the per-pulse path");
    } else if (verdict.faults()) {
        failed = true;
        state.SkipWithError(feedback ? "a pulse not written with its count, or its blob not taken"
                                     : "a pulse not written with its count");
    } else if (verdict.judgedCount < pulses) {
        failed = true;
        std::printf("  only %lu of the %lu pulses to judge came on valid patterns in %lu "
                    "fiducials: the host disrupted the timing layer too often for a judgement\n",
                    verdict.judgedCount, pulses, fiducials);
        state.SkipWithError("too few pulses on valid patterns to judge");
    }
}


// Counting must see an allocation for "no allocation" to mean anything.
void checkCounting()
{
    counting = true;
    unsigned long before = allocs[otherThread];
    void *p = malloc(24);
    benchmark::DoNotOptimize(p);
    free(p);
    auto *q = new std::string(64, 'x');
    benchmark::DoNotOptimize(q);
    delete q;
    counting = false;
    if (allocs[otherThread] < before + 2)
        die("allocation counting does not see this thread's allocations");
    allocs[otherThread] = 0;
}

bool takeSetting(const char *arg, const char *name, unsigned long &value)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    char *end = nullptr;
    value = std::strtoul(arg + n + 1, &end, 10);
    if (!*(arg + n + 1) || *end)
        die("bad value in %s", arg);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int kept = 1;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--trace-allocs") == 0)
            traceAllocs = true;
        else if (!takeSetting(argv[a], "--pulses", pulses) && !takeSetting(argv[a], "--warmup", warmup) &&
                 !takeSetting(argv[a], "--feedback", feedback) &&
                 !takeSetting(argv[a], "--stall-every", stallEvery))
            argv[kept++] = argv[a];
    }
    argc = kept;
    if (pulses == 0)
        die("--pulses must be at least 1");
    checkCounting();
    benchmark::RegisterBenchmark("FiducialToDacWrite", BM_FiducialToDacWrite)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    workDir.reset();
    // The IOC's threads keep running: leave without tearing the crate down under them.
    std::_Exit(failed ? 1 : 0);
}
