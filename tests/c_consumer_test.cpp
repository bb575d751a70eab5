// SPDX-License-Identifier: MIT
// The C consumer test compiled as C++: the C headers must be valid, warning-
// free C++ as well.
#include "c_consumer_test.c"
