/* Preloaded into the launcher by the panic test: refuses, with EAGAIN, to create any
 * thread whose attributes ask for a stack of exactly 8 MiB, and creates every other
 * thread as usual. The test runs the launcher with a default stack size other than
 * 8 MiB, so only a thread that asks for 8 MiB explicitly is refused. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static pthread_create_fn resolved;
  pthread_create_fn real_create = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE);
  if (real_create == NULL) {
    /* A function pointer cannot be converted from void* in ISO C; copy the bits. */
    void* found = dlsym(RTLD_NEXT, "pthread_create");
    __builtin_memcpy((void*)&real_create, (const void*)&found, sizeof real_create);
    __atomic_store_n(&resolved, real_create, __ATOMIC_RELEASE);
  }
  size_t stack_size = 0;
  if (attr != NULL && pthread_attr_getstacksize(attr, &stack_size) == 0 && stack_size == 8388608) {
    return EAGAIN;
  }
  return real_create(thread, attr, start, arg);
}
