/*
 * Leaves the store untouched, so callers need no platform check.
 */
#include "net/system_roots.h"

namespace dorv::net {

void addSystemRoots(X509_STORE*) {}

}  // namespace dorv::net
