// The runtime layer and GoogleTest, for the tests of the core and above.
#pragma once

#include "pch_runtime.h"

#include <gtest/gtest.h>
