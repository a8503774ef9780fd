// Test fixtures of the magnet control program.
//
// MagnetIoc: a whole IOC in the test process: the magnet database (vexaMagnet.db) with its
// records-simulated supply (vexaMagnetSim.db), served over Channel Access on ports of the
// process's own, and vexaCtrl instances that reach it through the Channel Access client as
// in a running IOC. Delays are short (fastMacros).
//
// FakeMagnet: the program against an in-process channel layer and virtual time: every one of
// the 141 channels is a plain value the test sets, every write the program makes is journaled
// in order, and delays expire only when the test advances time.
#ifndef INC_vexaCtrlFixture_H
#define INC_vexaCtrlFixture_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

struct dbAddr;
struct db_field_log;

namespace vexaCtrlTest {

// Macros of vexaMagnet.db / vexaMagnetSim.db that keep every wait short.
extern const char *const fastMacros;

// Polls pred every few milliseconds; false when it is still false after timeout seconds.
inline bool waitFor(const std::function<bool()> &pred, double timeout = 5.0)
{
    const auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > timeout)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class MagnetIoc {
public:
    // Loads the databases for each magnet (prefix, extra macros after fastMacros) and starts
    // the IOC; once per process.
    static void start(const std::vector<std::pair<std::string, std::string>> &magnets);
    // Loads the database files given (path, macros) in order and starts the IOC.
    static void startWith(const std::vector<std::pair<std::string, std::string>> &dbs);
    // Before start: the magnet's database lacks the record "{dev}:{suffix}".
    static void omit(const std::string &dev, const std::string &suffix);
    static void stop();

    // A vexaCtrl instance for the magnet (instance name = prefix); true once it waits for
    // requests.
    static bool startCtrl(const std::string &dev, double timeout = 10);
    static void stopCtrl(const std::string &dev);
    static std::string state(const std::string &dev);

    static bool exists(const std::string &pv);
    static double get(const std::string &pv);
    static std::string getString(const std::string &pv);
    static std::vector<double> getArray(const std::string &pv);
    static void put(const std::string &pv, double value);
    static void putString(const std::string &pv, const std::string &value);
    // Writes a request by its state name on {dev}:CTRL ("Trim", "Save BDES", ...).
    static void request(const std::string &dev, const std::string &function);
    // Waits until {dev}:SNLSTATMSG reads text.
    static bool waitMessage(const std::string &dev, const std::string &text, double timeout = 5);
    static bool waitValue(const std::string &pv, double value, double timeout = 5);

    // What the error log received since the last call.
    static std::string takeLog();
};

// Every value posted by a set of fields, in the order the database posted them.
class Journal {
public:
    explicit Journal(const std::vector<std::string> &pvs);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    struct Entry {
        std::string pv;
        double value;
        std::string text;
    };
    // Everything posted so far (what the database queued before the call is delivered first).
    std::vector<Entry> entries();
    // The values one field took, in order.
    std::vector<double> values(const std::string &pv);
    std::vector<std::string> texts(const std::string &pv);
    // Position of the first entry of pv with that value at or after from; -1 when none.
    int find(const std::string &pv, double value, int from = 0);

private:
    struct Sub;
    static void onEvent(void *arg, ::dbAddr *paddr, int, ::db_field_log *pfl);
    void *ctx_ = nullptr;
    static void onMarker(void *arg, ::dbAddr *paddr, int, ::db_field_log *pfl);
    std::vector<Sub *> subs_;
    void *marker_ = nullptr;
    unsigned markers_ = 0;
    std::condition_variable cv_;
    std::mutex lock_;
    std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------

// One magnet in the in-process channel layer with virtual time.
class FakeMagnet {
public:
    // Creates every channel's process variable for prefix dev with the values below
    // (defaults: supply on, rates and delays as in the database) and installs the layer.
    explicit FakeMagnet(std::string dev = "FK");
    ~FakeMagnet();
    FakeMagnet(const FakeMagnet &) = delete;
    FakeMagnet &operator=(const FakeMagnet &) = delete;

    // Starts the program and waits until it sits in vexaCtrl_request_wait with nothing to do.
    bool start();
    void stop();
    // Waits until the program has nothing left to do.
    bool idle();
    // Moves virtual time on and lets the program run.
    void advance(double seconds);
    std::string state();

    // suffix is the part after "{dev}:".
    void set(const std::string &suffix, double value);
    void setArray(const std::string &suffix, const std::vector<double> &values);
    // As set, without waiting for the program (for onWrite, which runs in its thread).
    void poke(const std::string &suffix, double value);
    double value(const std::string &suffix);
    std::string text(const std::string &suffix);
    // A function request: CTRL.RVAL = code (and idle).
    void request(int code);

    // Every write the program made, in order: suffix and value (text for strings).
    struct Write {
        std::string pv;
        double value;
        std::string text;
    };
    std::vector<Write> takeWrites();
    // Values written to one suffix, from the list given (or all since the last take).
    static std::vector<double> valuesOf(const std::vector<Write> &w, const std::string &pv);
    static std::vector<std::string> textsOf(const std::vector<Write> &w, const std::string &pv);
    static std::vector<std::string> order(const std::vector<Write> &w);

    // Called after a write (in the program's thread): lets a test play the records.
    std::function<void(FakeMagnet &, const std::string &suffix)> onWrite;

    const std::string dev;

private:
    std::string full(const std::string &suffix) const { return dev + ":" + suffix; }
    std::mutex lock_;
    std::vector<Write> writes_;
    bool started_ = false;
};

} // namespace vexaCtrlTest

#endif
