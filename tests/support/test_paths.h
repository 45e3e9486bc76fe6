// Where the source and build trees are, for the GoogleTest binaries: every test source gets this
// header ahead of its own lines (korvane_test), and the paths live in one object of their own. Were
// they compiled into each test object, every object would carry the clone's path, and a clone
// elsewhere, as CI makes for every run, would find none of them in the compiler cache.
#pragma once

namespace korvane::testsupport {

const char* sourceDir();
const char* binaryDir();

}  // namespace korvane::testsupport

#define KORVANE_SOURCE_DIR (::korvane::testsupport::sourceDir())
#define KORVANE_BINARY_DIR (::korvane::testsupport::binaryDir())
