#include "bus_lock.h"

#include <pthread.h>

#include <cerrno>

namespace sim::devices {

static_assert(sizeof(pthread_mutex_t) <= sizeof(BusLockStorage), "pthread_mutex_t does not fit");

namespace {

pthread_mutex_t* mutex_of(BusLockStorage& s) { return reinterpret_cast<pthread_mutex_t*>(s.bytes); }

}  // namespace

void bus_lock_init(BusLockStorage& storage) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex_of(storage), &attr);
    pthread_mutexattr_destroy(&attr);
}

void bus_lock(BusLockStorage& storage) {
    int rc = pthread_mutex_lock(mutex_of(storage));
    if (rc == EOWNERDEAD) pthread_mutex_consistent(mutex_of(storage));
}

void bus_unlock(BusLockStorage& storage) { pthread_mutex_unlock(mutex_of(storage)); }

}  // namespace sim::devices
