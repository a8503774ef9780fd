/* Scoped holding of a lock, and its scoped release inside a held region. */
#ifndef INC_epicsGuard_H
#define INC_epicsGuard_H

#ifdef __cplusplus

template <class T> class epicsGuardRelease;

template <class T>
class epicsGuard {
public:
    explicit epicsGuard(T &m) : pTargetMutex(&m) { m.lock(); }
    ~epicsGuard() { pTargetMutex->unlock(); }
    epicsGuard(const epicsGuard &) = delete;
    epicsGuard &operator=(const epicsGuard &) = delete;

    /* Throws when the guard holds another lock than the one given. */
    void assertIdenticalMutex(const T &m) const
    {
        if (pTargetMutex != &m)
            throw typename T::invalidMutex();
    }

private:
    T *pTargetMutex;
    friend class epicsGuardRelease<T>;
};

template <class T>
class epicsGuardRelease {
public:
    explicit epicsGuardRelease(epicsGuard<T> &g) : guard(g), pTargetMutex(g.pTargetMutex)
    {
        guard.pTargetMutex = nullptr;
        pTargetMutex->unlock();
    }
    ~epicsGuardRelease()
    {
        pTargetMutex->lock();
        guard.pTargetMutex = pTargetMutex;
    }
    epicsGuardRelease(const epicsGuardRelease &) = delete;
    epicsGuardRelease &operator=(const epicsGuardRelease &) = delete;

private:
    epicsGuard<T> &guard;
    T *pTargetMutex;
};

#endif /* __cplusplus */

#endif
