// The built driver, loaded the way an HMI host loads it.
#ifndef LN_TEST_LIBRARY_H
#define LN_TEST_LIBRARY_H

#include <dlfcn.h>

struct Library
{
    void *handle = dlopen(LN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    template <typename F> F get(const char *name) { return reinterpret_cast<F>(dlsym(handle, name)); }
};

#endif
