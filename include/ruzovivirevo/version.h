/* The version of the library these headers belong to, for compile-time checks:
 *   #if RUZOVIVIREVO_VERSION >= RUZOVIVIREVO_VERSION_OF(2, 1, 0)
 * The major number is that of the SONAME (ruzovivirevo.so.2). The numbers are those of project()
 * in CMakeLists.txt; configuring stops when the two differ. */
#ifndef RUZOVIVIREVO_VERSION_H
#define RUZOVIVIREVO_VERSION_H

#define RUZOVIVIREVO_VERSION_MAJOR 2
#define RUZOVIVIREVO_VERSION_MINOR 1
#define RUZOVIVIREVO_VERSION_PATCH 0
#define RUZOVIVIREVO_VERSION_STRING "2.1.0"

#define RUZOVIVIREVO_VERSION_OF(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define RUZOVIVIREVO_VERSION \
    RUZOVIVIREVO_VERSION_OF(RUZOVIVIREVO_VERSION_MAJOR, RUZOVIVIREVO_VERSION_MINOR, RUZOVIVIREVO_VERSION_PATCH)

#endif
