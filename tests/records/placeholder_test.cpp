// Placeholder so the test binary builds before any record test exists.
#include <gtest/gtest.h>
