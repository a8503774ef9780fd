/* Recursive mutual-exclusion locks, with priority inheritance where the OS has it. */
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct epicsMutexParm *epicsMutexId;

typedef enum {
    epicsMutexLockOK, epicsMutexLockTimeout, epicsMutexLockError
} epicsMutexLockStatus;

/* The creation site is kept for epicsMutexShowAll. */
#define epicsMutexCreate() epicsMutexOsiCreate(__FILE__, __LINE__)
#define epicsMutexMustCreate() epicsMutexOsiMustCreate(__FILE__, __LINE__)

/* Returns 0 when no lock could be made. */
epicsMutexId epicsMutexOsiCreate(const char *pFileName, int lineno);
/* A failure stops the calling thread (cantProceed). */
epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno);
void epicsMutexDestroy(epicsMutexId id);
void epicsMutexUnlock(epicsMutexId id);
epicsMutexLockStatus epicsMutexLock(epicsMutexId id);
/* A failure to lock stops the calling thread. */
void epicsMutexMustLock(epicsMutexId id);
epicsMutexLockStatus epicsMutexTryLock(epicsMutexId id);
void epicsMutexShow(epicsMutexId id, unsigned int level);
void epicsMutexShowAll(int onlyLocked, unsigned int level);

#ifdef __cplusplus
}

class epicsMutex {
public:
    class mutexCreateFailed {};
    class invalidMutex {};

    epicsMutex();
    ~epicsMutex();
    epicsMutex(const epicsMutex &) = delete;
    epicsMutex &operator=(const epicsMutex &) = delete;

    void show(unsigned level) const;
    void lock();          /* throws invalidMutex on failure */
    void unlock();
    bool tryLock();       /* true when the lock was taken */

    /* So that std::lock_guard and std::unique_lock work too. */
    bool try_lock() { return tryLock(); }

private:
    epicsMutexId id;
};

#endif /* __cplusplus */

#endif
