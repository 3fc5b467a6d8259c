// What several subsystems share beside the driver object: the lock guard, the
// link-down flag, the host's block length made safe, and the read limits in
// the units the read planner counts.
#ifndef LN_DRIVER_COMMON_H
#define LN_DRIVER_COMMON_H

#include "driver_object.h"
#include "protocol/modbus_rtu.h"

// One read request carries at most 125 registers (0x03) or 2000 coils (0x01),
// which the planner counts as 250 bytes of eight coils.
const int kMaxReadRegisters = lnmodbus::kMaxReadRegisters;
const int kMaxReadCoilBytes = lnmodbus::kMaxReadBits / 8;

// QMutex is not instrumented for ThreadSanitizer: tell it where the locks are.
#if defined(__SANITIZE_THREAD__)
#define LN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LN_TSAN 1
#endif
#endif
#if defined(LN_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

class LockGuard
{
public:
    explicit LockGuard(QMutex &mutex) : mutex_(mutex)
    {
        mutex_.lock();
#if defined(LN_TSAN)
        __tsan_acquire(&mutex_);
#endif
    }
    ~LockGuard()
    {
#if defined(LN_TSAN)
        __tsan_release(&mutex_);
#endif
        mutex_.unlock();
    }

private:
    LockGuard(const LockGuard &);
    LockGuard &operator=(const LockGuard &);
    QMutex &mutex_;
};

// linkDown is written by the cycle and read by host threads without a lock.
inline bool LinkIsDown() { return __atomic_load_n(&PLC_driver.linkDown, __ATOMIC_RELAXED); }
inline void SetLinkDown(bool down) { __atomic_store_n(&PLC_driver.linkDown, down, __ATOMIC_RELAXED); }

// A maxBlockLength below 1 would divide by zero; the smallest sound block is 1.
inline int BlockLength(const ComInfo *info) { return info->maxBlockLength < 1 ? 1 : info->maxBlockLength; }

#endif
