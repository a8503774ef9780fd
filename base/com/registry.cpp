// Name registries, and the function, record-type, device and driver registries built on them.
#include "registry.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "epicsFindSymbol.h"
#include "epicsStdio.h"
#include "registryDeviceSupport.h"
#include "registryDriverSupport.h"
#include "registryFunction.h"
#include "registryRecordType.h"

namespace {

// One map serves every registry. Each key pairs a registry id with a name, so the same name may
// appear in several registries. One mutex guards all of them.
struct Registry {
    std::mutex lock;
    // Names are copied into std::string keys, so the caller's name buffer need not outlive the
    // call.
    std::map<std::pair<registryId, std::string>, void *> entries;
};

// Registrars run from static constructors in any order, and lookups may come from exit
// handlers, so the registry is built on first use and never destroyed.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

// The addresses of these identify each registry.
char functionId;
char recordTypeId;
char deviceSupportId;
char driverSupportId;

} // namespace

extern "C" {

int registryAdd(registryId id, const char *name, void *data)
{
    if (!id || !name)
        return 0;
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    // try_emplace leaves an existing entry untouched, so a duplicate name returns 0 and the first
    // data stays.
    return r.entries.try_emplace({id, name}, data).second ? 1 : 0;
}

int registrySet(registryId id, const char *name, void *data)
{
    if (!id || !name)
        return 0;
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    r.entries.insert_or_assign({id, name}, data);
    return 1;
}

int registryChange(registryId id, const char *name, void *data)
{
    if (!id || !name)
        return 0;
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.entries.find({id, name});
    if (it == r.entries.end())
        return 0;
    it->second = data;
    return 1;
}

void *registryFind(registryId id, const char *name)
{
    // A name registered with NULL data cannot be told apart from an absent one.
    if (!id || !name)
        return nullptr;
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.entries.find({id, name});
    return it == r.entries.end() ? nullptr : it->second;
}

void registryFree(void)
{
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    // The entries of every registry are dropped at once. The Registry object itself remains for
    // later use.
    r.entries.clear();
}

int registryDump(void)
{
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    FILE *out = epicsGetStdout();
    // The map is ordered by id address and then by name, so entries print grouped by registry.
    for (const auto &[key, data] : r.entries)
        std::fprintf(out, "registry %p  %-32s %p\n", key.first, key.second.c_str(), data);
    return 0;
}

int registryFunctionAdd(const char *name, REGISTRYFUNCTION func)
{
    // registrySet is used rather than registryAdd, so a later registration of a function name
    // replaces the earlier one. Record types, device support and driver support keep the first
    // instead.
    return registrySet(&functionId, name, reinterpret_cast<void *>(func));
}

REGISTRYFUNCTION registryFunctionFind(const char *name)
{
    auto func = reinterpret_cast<REGISTRYFUNCTION>(registryFind(&functionId, name));
    // An empty name is never looked up among the symbols.
    if (!func && name && *name) {
        func = reinterpret_cast<REGISTRYFUNCTION>(epicsFindSymbol(name));
        // Register it only if no one registered the name meanwhile.
        if (func && !registryAdd(&functionId, name, reinterpret_cast<void *>(func)))
            func = reinterpret_cast<REGISTRYFUNCTION>(registryFind(&functionId, name));
    }
    return func;
}

int registryFunctionRefAdd(registryFunctionRef ref[], int nfunctions)
{
    int ok = 1;
    // Every entry is attempted even after one fails. With nfunctions zero or less, the result is
    // 1.
    for (int i = 0; i < nfunctions; i++)
        if (!registryFunctionAdd(ref[i].name, ref[i].addr))
            ok = 0;
    return ok;
}

int registryRecordTypeAdd(const char *name, const recordTypeLocation *prtl)
{
    return registryAdd(&recordTypeId, name, const_cast<recordTypeLocation *>(prtl));
}

recordTypeLocation *registryRecordTypeFind(const char *name)
{
    return static_cast<recordTypeLocation *>(registryFind(&recordTypeId, name));
}

int registryDeviceSupportAdd(const char *name, const struct dset *pdset)
{
    return registryAdd(&deviceSupportId, name, const_cast<struct dset *>(pdset));
}

struct dset *registryDeviceSupportFind(const char *name)
{
    return static_cast<struct dset *>(registryFind(&deviceSupportId, name));
}

int registryDriverSupportAdd(const char *name, struct drvet *pdrvet)
{
    return registryAdd(&driverSupportId, name, pdrvet);
}

struct drvet *registryDriverSupportFind(const char *name)
{
    return static_cast<struct drvet *>(registryFind(&driverSupportId, name));
}

} // extern "C"
