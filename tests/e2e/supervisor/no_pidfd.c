/* Preloaded into the launcher by the tests of a system without pidfds (an older
 * kernel, or a seccomp filter that refuses the call): pidfd_open fails with ENOSYS, as
 * it does there, and every other system call goes through as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef long (*syscall_fn)(long, ...);

long syscall(long number, ...) {
  /* The kernel takes at most six arguments; reading six whatever the call passed is
   * what the C library's own wrapper does. */
  va_list list;
  va_start(list, number);
  long a = va_arg(list, long), b = va_arg(list, long), c = va_arg(list, long);
  long d = va_arg(list, long), e = va_arg(list, long), f = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_open) {
    errno = ENOSYS;
    return -1;
  }
  static syscall_fn resolved;
  syscall_fn real_syscall = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE);
  if (real_syscall == NULL) {
    /* A function pointer cannot be converted from void* in ISO C; copy the bits. */
    void* found = dlsym(RTLD_NEXT, "syscall");
    __builtin_memcpy((void*)&real_syscall, (const void*)&found, sizeof real_syscall);
    __atomic_store_n(&resolved, real_syscall, __ATOMIC_RELEASE);
  }
  return real_syscall(number, a, b, c, d, e, f);
}
