// The engine's readers of recorded stream files on any bytes: a tar archive's member check
// (which decides whether tar may run on a downloaded archive) and the playback of a data
// file with its time-tag file, whose record width is guessed from the records themselves.
//
// Input: byte 0 even: the whole rest is the tar file. Odd: bytes 1-2 (little-endian) are the
// tag file's length, then the tag file, then the data file; playback runs without timing and
// then at speed 1 until it reports "end", every read within the buffer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/streams/external_program.h"
#include "clas/streams/stream.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace korvane::clas;

char g_dir[64];
uint32_t g_tick = 0;
uint32_t fake_tick() { return g_tick; }

const char* work_dir() {
    if (!g_dir[0]) {
        std::snprintf(g_dir, sizeof g_dir, "%s", "/tmp/korvane-fuzz-streamXXXXXX");
        FUZZ_CHECK(mkdtemp(g_dir) != nullptr);
        std::atexit([] {
            for (const char* f : {"/a.tar", "/rec.bin", "/rec.bin.tag"})
                std::remove((std::string(g_dir) + f).c_str());
            rmdir(g_dir);
        });
    }
    return g_dir;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr);
    if (size) FUZZ_CHECK(std::fwrite(data, 1, size, fp) == size);
    std::fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string dir = work_dir();
    engine_state_reset();
    engine_state().time.tick_ms = fake_tick;
    if (data[0] % 2 == 0) {
        write_file(dir + "/a.tar", data + 1, size - 1);
        (void)tar_members_safe((dir + "/a.tar").c_str());
        return 0;
    }
    if (size < 3) return 0;
    size_t tag_size = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
    write_file(dir + "/rec.bin.tag", data + 3, tag_size);
    write_file(dir + "/rec.bin", data + 3 + tag_size, size - 3 - tag_size);
    for (const char* options : {"::T", "::T::x1::+0.5"}) {
        stream_ctl_t stream;
        strinit(&stream);
        FUZZ_CHECK(stropen(&stream, STR_FILE, STR_MODE_R, (dir + "/rec.bin" + options).c_str()) == 1);
        uint8_t buff[256];
        for (int i = 0; i < 2000 && std::strcmp(stream.message, "end") != 0; i++) {
            g_tick += 50;
            int n = strread(&stream, buff, sizeof buff);
            FUZZ_CHECK(n >= 0 && n <= static_cast<int>(sizeof buff));
        }
        strclose(&stream);
    }
    engine_state_reset();
    return 0;
}
