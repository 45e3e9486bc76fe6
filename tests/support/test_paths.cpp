/*
 * Returns both trees' paths from macros fixed when this object compiles.
 */
#include "tests/support/test_paths.h"

namespace korvane::testsupport {

const char* sourceDir() { return KORVANE_TEST_SOURCE_DIR; }
const char* binaryDir() { return KORVANE_TEST_BINARY_DIR; }

}  // namespace korvane::testsupport
