// An in-process channel layer for the run time's tests: process variables that live in the
// test, connect and change when the test says so, and deliver every callback at once in the
// thread that caused it.
#ifndef INC_seqFakeLayer_H
#define INC_seqFakeLayer_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "seqPvt.h"

class FakeChannel;

class FakeWorld {
public:
    static FakeWorld &get();
    // Installs the layer for new instances (and empties the world).
    void install();
    void reset();

    void add(const std::string &name, double value = 0, unsigned count = 1, bool up = true);
    void addString(const std::string &name, const std::string &value, bool up = true);
    void set(const std::string &name, const std::vector<double> &values);
    void set(const std::string &name, double value) { set(name, std::vector<double>{value}); }
    void setString(const std::string &name, const std::string &value);
    void setAlarm(const std::string &name, int status, int severity);
    void setUp(const std::string &name, bool up);

    double value(const std::string &name, unsigned index = 0);
    std::string str(const std::string &name);
    unsigned puts(const std::string &name);
    unsigned gets(const std::string &name);
    unsigned channels(const std::string &name);
    // Puts with completion wait until completePuts while held.
    void holdPuts(const std::string &name, bool hold);
    void completePuts(const std::string &name, bool ok);
    // Called after every put (unlocked), e.g. to process a record.
    std::function<void(const std::string &)> onPut;

private:
    friend class FakeChannel;
    struct Pv {
        bool exists = false;
        bool up = true;
        bool isString = false;
        std::vector<double> num{0.0};
        std::string text;
        int status = 0;
        int severity = 0;
        epicsTimeStamp stamp{};
        unsigned puts = 0;
        unsigned gets = 0;
        bool hold = false;
        std::vector<std::pair<FakeChannel *, void *>> held;
        std::vector<FakeChannel *> chans;
    };
    void post(Pv &pv);
    std::recursive_mutex lock_;
    std::map<std::string, Pv> pvs_;
};

#endif
