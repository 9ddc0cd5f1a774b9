// Preloaded under TSan: GCC 12's libtsan has no interceptor for pthread_mutex_clocklock, which
// std::timed_mutex::try_lock_for uses. This routes it to pthread_mutex_timedlock, which libtsan
// intercepts, converting the deadline from the given clock to CLOCK_REALTIME.
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  struct timespec now, real;
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long left = (long long)(abstime->tv_sec - now.tv_sec) * 1000000000LL + (abstime->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  real.tv_sec += left / 1000000000LL;
  real.tv_nsec += left % 1000000000LL;
  if (real.tv_nsec >= 1000000000L) {
    real.tv_sec += 1;
    real.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(mutex, &real);
}
