// The magnet control program against the run time's in-process channel layer, with virtual
// time: the deterministic half of the fixture.
#include <map>
#include <stdexcept>

#include "seqFakeLayer.h"
#include "seqPvt.h"
#include "vexaCtrl.h"
#include "vexaCtrlFixture.h"

namespace vexaCtrlTest {

namespace {

// Values the database would hold: a supply that is on, with the database's defaults.
const std::map<std::string, double> &defaults()
{
    // Keyed by channel suffix; any numeric channel not listed starts at 0.
    static const std::map<std::string, double> d = {
        {"STATE", 1},          {"STATESETPT", 1},      {"ONOFFCTRL", 1},
        {"DEGAUSENABLE.RVAL", 1}, {"CALBDISABLE.RVAL", 1}, {"TRIMRAMPRATE", 10},
        {"IRAMPRATE", 10},     {"TRIMMAXNUM", 10},     {"TRIMSETL", 1},
        {"STDZMINIDLY", 1},    {"DEGAUSSETL", 1},      {"RAMPSTARTDLY", 0.5},
        {"SOFTSTEPTIME", 0.1}, {"TRIMDLYPCT", 10},     {"TRIMSTEPMIN", 0.01},
        {"TRIMBTOL", 0.001},   {"PSONDLY", 2},         {"PSOFFDLY", 2},
        {"STDZCYCLENUM", 1},   {"STDZDIRECT.RVAL", 1}, {"IADJUST.RVAL", 1},
        {"BDELTAS.M", 1},      {"IRANGE", 100},
    };
    return d;
}

// Returns the text after the first colon, e.g. "{DEV}:STATE" gives "STATE", or the whole name when
// there is no colon.
std::string suffixOf(const char *chName)
{
    std::string s(chName);
    const auto colon = s.find(':');
    return colon == std::string::npos ? s : s.substr(colon + 1);
}

} // namespace

FakeMagnet::FakeMagnet(std::string prefix) : dev(std::move(prefix))
{
    FakeWorld &w = FakeWorld::get();
    w.install();
    seqrt::useVirtualTime(true);
    const seqProgram *p = vexaCtrlProgram();
    // Creates one process variable per program channel. Strings start empty; numbers start at
    // their default, with a count of 0 taken as one element.
    for (unsigned i = 0; i < p->numChans; ++i) {
        const seqChan &c = p->pChan[i];
        const std::string suffix = suffixOf(c.chName);
        if (std::string(c.varType) == "string") {
            w.addString(full(suffix), "");
        } else {
            const auto it = defaults().find(suffix);
            w.add(full(suffix), it == defaults().end() ? 0 : it->second, c.count ? c.count : 1);
        }
    }
    w.onPut = [this](const std::string &name) {
        FakeWorld &world = FakeWorld::get();
        // Assumes the name starts with dev and a colon, which holds for the variables created
        // above.
        const std::string suffix = name.substr(dev.size() + 1);
        Write wr{suffix, world.value(name), world.str(name)};
        {
            std::lock_guard lk(lock_);
            writes_.push_back(wr);
        }
        // onWrite runs after lock_ is released, so a callback that calls takeWrites does not
        // deadlock.
        if (onWrite)
            onWrite(*this, suffix);
    };
}

FakeMagnet::~FakeMagnet()
{
    // The program is stopped before onPut is cleared, so no write from it reaches the hook of a
    // destroyed object.
    stop();
    FakeWorld::get().onPut = nullptr;
    seqrt::useVirtualTime(false);
}

bool FakeMagnet::start()
{
    const std::string macros = "DEV=" + dev + ", name=" + dev;
    if (!seq(vexaCtrlProgram(), macros.c_str(), 0))
        return false;
    started_ = true;
    // Succeeds only once the program sits in its request wait with nothing pending, within 5 s.
    return waitFor([&] { return state() == "vexaCtrl_request_wait" && idle(); }, 5);
}

void FakeMagnet::stop()
{
    // Stops only an instance this object started and that still runs.
    if (started_ && seqrt::instanceRunning(dev.c_str()))
        seqStop(dev.c_str());
    started_ = false;
}

bool FakeMagnet::idle() { return seqrt::waitIdle(dev.c_str(), 5); }

void FakeMagnet::advance(double seconds)
{
    seqrt::advanceVirtualTime(seconds);
    // Waiting for idle after the clock moves lets the program act on the delays that expired.
    idle();
}

std::string FakeMagnet::state() { return seqrt::currentState(dev.c_str(), 0); }

void FakeMagnet::set(const std::string &suffix, double v)
{
    FakeWorld::get().set(full(suffix), v);
    // Before start there is no program to wait for.
    if (started_)
        idle();
}

void FakeMagnet::setArray(const std::string &suffix, const std::vector<double> &values)
{
    FakeWorld::get().set(full(suffix), values);
    if (started_)
        idle();
}

// Does not wait for idle: from onWrite, which runs in the program's thread, that wait would wait
// on the thread itself.
void FakeMagnet::poke(const std::string &suffix, double v) { FakeWorld::get().set(full(suffix), v); }

double FakeMagnet::value(const std::string &suffix) { return FakeWorld::get().value(full(suffix)); }

std::string FakeMagnet::text(const std::string &suffix) { return FakeWorld::get().str(full(suffix)); }

void FakeMagnet::request(int code) { set("CTRL.RVAL", code); }

std::vector<FakeMagnet::Write> FakeMagnet::takeWrites()
{
    std::lock_guard lk(lock_);
    // A moved-from vector is valid but of unspecified contents; clear makes it empty for the next
    // writes.
    auto w = std::move(writes_);
    writes_.clear();
    return w;
}

std::vector<double> FakeMagnet::valuesOf(const std::vector<Write> &w, const std::string &pv)
{
    std::vector<double> v;
    for (const auto &e : w)
        if (e.pv == pv)
            v.push_back(e.value);
    return v;
}

std::vector<std::string> FakeMagnet::textsOf(const std::vector<Write> &w, const std::string &pv)
{
    std::vector<std::string> v;
    for (const auto &e : w)
        if (e.pv == pv)
            v.push_back(e.text);
    return v;
}

std::vector<std::string> FakeMagnet::order(const std::vector<Write> &w)
{
    std::vector<std::string> v;
    for (const auto &e : w)
        v.push_back(e.pv);
    return v;
}

} // namespace vexaCtrlTest
