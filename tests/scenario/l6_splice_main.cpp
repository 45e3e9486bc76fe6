// korvane-l6-splice: a correction stream of receiver frames with faults spliced in, as a timed file
// for korvane-caster --timed-file.
//
//   korvane-l6-splice --in FRAMES --out TIMED [--garbage T]... [--garbage-bytes N]
//                     [--bad-checksum T:S[:PRN]]... [--error-flag T:S[:PRN]]...
//                     [--weak-prn PRN:CN0:PTN] [--pattern-change T:S:PRN]... [--changed-ptn P]
//
// T and S are seconds from the start of the stream (the window [T, T+S)); PRN 0 or none is every
// PRN; patterns are 0-3. Prints "prn=<field> ptn=<0-3> records=<n>" for each PRN of the input,
// then "records=<n> pieces=<n> bytes=<n>".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/scenario/l6_splice.h"

using namespace korvane::scenario;

namespace {

SpliceWindow window(const std::string& text) {
    SpliceWindow w;
    std::istringstream in(text);
    std::string part;
    if (std::getline(in, part, ':')) w.at = std::stod(part);
    if (std::getline(in, part, ':')) w.seconds = std::stod(part);
    if (std::getline(in, part, ':')) w.prn = std::stoi(part);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    std::string in_path, out_path;
    SpliceFaults f;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
            if (a == "--in") {
                in_path = next();
            } else if (a == "--out") {
                out_path = next();
            } else if (a == "--garbage") {
                f.garbage.push_back(window(next()));
            } else if (a == "--garbage-bytes") {
                f.garbage_bytes = std::stoi(next());
            } else if (a == "--bad-checksum") {
                f.bad_checksum.push_back(window(next()));
            } else if (a == "--error-flag") {
                f.error_flag.push_back(window(next()));
            } else if (a == "--pattern-change") {
                f.pattern_change.push_back(window(next()));
            } else if (a == "--changed-ptn") {
                f.changed_ptn = std::stoi(next());
            } else if (a == "--weak-prn") {
                const SpliceWindow w = window(next());  // PRN:CN0:PTN in the three fields
                f.weak_prn = int(w.at);
                f.weak_cn0 = int(w.seconds);
                f.weak_ptn = w.prn;
            } else {
                std::fprintf(stderr, "korvane-l6-splice: unknown argument %s\n", a.c_str());
                return 2;
            }
        }
    } catch (const std::exception&) {
        std::fprintf(stderr, "korvane-l6-splice: bad number in the arguments\n");
        return 2;
    }
    if (in_path.empty() || out_path.empty()) {
        std::fprintf(stderr, "korvane-l6-splice: --in and --out are required\n");
        return 2;
    }
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "korvane-l6-splice: cannot read %s\n", in_path.c_str());
        return 1;
    }
    const std::vector<uint8_t> frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<TimedPiece> pieces = splice_faults(frames, f);
    const std::vector<uint8_t> out = timed_file(pieces);
    std::ofstream o(out_path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    if (!o.flush()) {
        std::fprintf(stderr, "korvane-l6-splice: cannot write %s\n", out_path.c_str());
        return 1;
    }
    const std::vector<SpliceRecord> records = splice_records(frames);
    for (size_t k = 0; k < records.size(); ++k) {
        bool first = true;
        size_t count = 0;
        for (size_t j = 0; j < records.size(); ++j) {
            if (records[j].prn_field != records[k].prn_field) continue;
            first = first && j >= k;
            ++count;
        }
        if (first)
            std::printf("prn=%d ptn=%d records=%zu\n", records[k].prn_field,
                        (records[k].payload[17] >> 1) & 3, count);
    }
    std::printf("records=%zu pieces=%zu bytes=%zu\n", records.size(), pieces.size(), out.size());
    return 0;
}
