// Writes the seed streams of the L6 fuzz target (tests/fuzz/corpus/clas_l6) from the test
// encoder: l6_corpus <directory>.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/scenario/cssr_messages.h"
#include "tests/scenario/l6_encoder.h"

using namespace korvane::scenario;

namespace {

using Bytes = std::vector<uint8_t>;

MaskLayout mixed_mask(int epoch, int iod, bool unnumbered) {
    MaskLayout m;
    m.epoch = epoch;
    m.iod = iod;
    // The top 12 bits of the mask select 12 satellites, and without cell masks each has all three
    // signals 0, 10 and 13.
    m.blocks.push_back({0, 0xFFF0000000, 0x8024, false, {}});
    // Cells 7, 3, 5 and 1 leave the four satellites 3, 2, 2 and 1 signals, so the per-signal
    // messages vary in length from satellite to satellite.
    m.blocks.push_back({2, 0xF000000000, 0x4900, true, {7, 3, 5, 1}});
    m.blocks.push_back({4, 0xC000000000, 0x8404, true, {6, 7}});
    if (unnumbered) {
        // Appended after GNSS 4, but list_sats goes by GNSS id, so these two satellites are listed
        // right after those of GNSS 0.
        m.blocks.push_back({1, 0xC000000000, 0xA000, true, {1, 3}});
        m.blocks.push_back({3, 0x8000000000, 0x8000, false, {}});
    }
    return m;
}

// The messages in as many subframes as they need, each subframe full before the next.
Bytes subframes(const std::vector<CssrMessage>& messages, L6Header h = {}) {
    Bytes out;
    std::vector<CssrMessage> batch;
    auto flush = [&] {
        // An empty batch would still pack, into a subframe of zeros.
        if (batch.empty()) return;
        // The batch must fit here: the loop below sees to it when messages are joined, but a
        // single message has to fit a subframe by itself.
        const Bytes b = l6_subframe(h, *pack_subframe(batch));
        out.insert(out.end(), b.begin(), b.end());
        batch.clear();
    };
    for (const CssrMessage& m : messages) {
        batch.push_back(m);
        // A message that overflows the batch is taken back out, the batch is written without it,
        // and it opens the next one, so the order is kept.
        if (!pack_subframe(batch)) {
            batch.pop_back();
            flush();
            batch.push_back(m);
        }
    }
    flush();
    return out;
}

void write(const std::string& dir, const char* name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    // A failure is reported and the run goes on to the next file. The directory must exist, as
    // fopen creates none.
    if (!fp || std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) std::perror(path.c_str());
    if (fp) std::fclose(fp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: l6_corpus <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const MaskLayout mask = mixed_mask(345600, 3, false);
    write(dir, "mask_only.l6", subframes({build_mask(mask)}));

    std::vector<CssrMessage> all = {build_mask(mask)};
    for (CssrMessage& m : every_subtype(mask, 3)) all.push_back(m);
    write(dir, "every_subtype.l6", subframes(all));

    const MaskLayout other = mixed_mask(345630, 5, true);
    std::vector<CssrMessage> unnumbered = {build_mask(other)};
    for (CssrMessage& m : every_subtype(other, 5)) unnumbered.push_back(m);
    write(dir, "unnumbered_satellites.l6", subframes(unnumbered));

    Bytes jump;
    for (int epoch : {345600, 349000, 349010, 604799, 5}) {
        // Each epoch gets a subframe of its own, with IODs 0, 8, 2, 15 and 5. The step from
        // 604799, the last second of the week, to 5 crosses the week's end.
        const Bytes b = subframes({build_mask(mixed_mask(epoch, epoch % 16, false))});
        jump.insert(jump.end(), b.begin(), b.end());
    }
    write(dir, "tow_jump.l6", jump);

    // Broken framing: a subframe restarted after two parts, an L6E frame inside, an alert, a
    // sixth part and a PRN change.
    const Bytes good = subframes(all);
    // Counted from 0, the parts run 0 1, 0 1 2, the L6E frame, 3 4, 4 again, then the alert.
    Bytes broken(good.begin(), good.begin() + 2 * kL6MessageBytes);
    broken.insert(broken.end(), good.begin(), good.begin() + 3 * kL6MessageBytes);
    L6Header l6e;
    l6e.prn = 205;
    l6e.subframe_start = true;
    const Bytes e = l6_message(l6e, BitWriter{});
    broken.insert(broken.end(), e.begin(), e.end());
    broken.insert(broken.end(), good.begin() + 3 * kL6MessageBytes, good.begin() + 5 * kL6MessageBytes);
    broken.insert(broken.end(), good.begin() + 4 * kL6MessageBytes, good.begin() + 5 * kL6MessageBytes);
    L6Header alert;
    alert.alert = true;
    alert.prn = 194;
    const Bytes a = l6_message(alert, BitWriter{});
    broken.insert(broken.end(), a.begin(), a.end());
    write(dir, "broken_framing.l6", broken);
    return 0;
}
