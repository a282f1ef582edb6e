// What the test binaries' sources include besides the libraries' heavy headers, compiled once per build.
#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
