// The base layer and GoogleTest, for the tests of the libraries below the
// runtime.
#pragma once

#include "pch.h"

#include <gtest/gtest.h>
