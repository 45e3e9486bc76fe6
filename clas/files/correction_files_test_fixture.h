// A test fixture for the correction-data readers: a fresh engine state with the trace open,
// a temporary directory to write files into and an empty navigation data record.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {

class CorrectionFilesTest : public TracedTest {
  protected:
    std::string write(const char* name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::unique_ptr<nav_data_t> nav = std::make_unique<nav_data_t>();
};

}  // namespace korvane::clas
